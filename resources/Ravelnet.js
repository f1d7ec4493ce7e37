/*
 * Ravelnet browser client.
 *
 *   var c = new jovWebSocket("ws://127.0.0.1:5430", "chat", "websocket,sse");
 *   var c = new jovWebSocket({ host: "ws://127.0.0.1:5430", user: "u", password: "p" });
 *   c.on("open", fn); c.on("message", fn(text)); c.on("stream", fn(data, text));
 *   c.on("close", fn(code, reason, wasClean)); c.on("error", fn(event));
 *   c.send(text); c.sendbin(data); c.close(); c.state();
 *
 * A WebSocket is used when the browser has one; otherwise the server-sent events fall-back: an
 * EventSource whose first message is this connection's identifier, and one POST to /jov/xhr/<identifier>
 * per message sent. Text that starts with "jov@b64:" is Base64 of UTF-8 and is decoded on receipt; with
 * window.jovWebSocketBase64 set to true, sent text is encoded that way too.
 */
(function (root) {
  "use strict";

  var B64_PREFIX = "jov@b64:";
  // Binary messages of the server's cluster layout start with the length of a text part in 10 digits.
  var LENGTH_DIGITS = 10;

  function utf8Encode(text) {
    if (typeof TextEncoder !== "undefined") return new TextEncoder().encode(text);
    var s = unescape(encodeURIComponent(text));
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function utf8Decode(bytes) {
    if (typeof TextDecoder !== "undefined") return new TextDecoder("utf-8").decode(bytes);
    return decodeURIComponent(escape(latin1(bytes)));
  }

  // One character per octet: the text part of the cluster layout is written that way.
  function latin1(bytes) {
    var s = "";
    // In slices, so that a large message does not overflow the argument list.
    for (var i = 0; i < bytes.length; i += 0x8000)
      s += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(i + 0x8000, bytes.length)));
    return s;
  }

  function base64FromBytes(bytes) {
    var s = latin1(bytes);
    if (typeof btoa === "function") return btoa(s);
    return Buffer.from(s, "latin1").toString("base64");
  }

  function bytesFromBase64(text) {
    var s = typeof atob === "function" ? atob(text) : Buffer.from(text, "base64").toString("latin1");
    var out = new Uint8Array(s.length);
    for (var i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  function encodeText(text) {
    return B64_PREFIX + base64FromBytes(utf8Encode(text));
  }

  // Text as received: a "jov@b64:" text is decoded; one that is not valid Base64 stays as it came.
  function decodeText(text) {
    if (typeof text !== "string" || text.indexOf(B64_PREFIX) !== 0) return text;
    try {
      return utf8Decode(bytesFromBase64(text.substring(B64_PREFIX.length)));
    } catch (e) {
      return text;
    }
  }

  function toBytes(data) {
    if (data instanceof Uint8Array) return data;
    if (typeof ArrayBuffer !== "undefined" && data instanceof ArrayBuffer) return new Uint8Array(data);
    if (typeof ArrayBuffer !== "undefined" && ArrayBuffer.isView && ArrayBuffer.isView(data))
      return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    return utf8Encode(String(data));
  }

  // Splits a binary message: { text, data }. Only a message whose first 10 octets are digits and whose
  // announced length fits in it has a text part; any other message is all data.
  function splitBinary(data) {
    var bytes = toBytes(data);
    if (bytes.length >= LENGTH_DIGITS) {
      var digits = latin1(bytes.subarray(0, LENGTH_DIGITS));
      if (/^[0-9]{10}$/.test(digits)) {
        var n = parseInt(digits, 10);
        if (n > 0 && n <= bytes.length - LENGTH_DIGITS)
          return {
            text: latin1(bytes.subarray(LENGTH_DIGITS, LENGTH_DIGITS + n)),
            data: bytes.subarray(LENGTH_DIGITS + n)
          };
      }
    }
    return { text: "", data: bytes };
  }

  // The other way round: a text part (one character per octet) in front of the data.
  function joinBinary(text, data) {
    var bytes = toBytes(data);
    var len = String(text.length);
    if (len.length > LENGTH_DIGITS) throw new Error("text part too long");
    var head = new Array(LENGTH_DIGITS - len.length + 1).join("0") + len + text;
    var out = new Uint8Array(head.length + bytes.length);
    for (var i = 0; i < head.length; i++) out[i] = head.charCodeAt(i) & 0xff;
    out.set(bytes, head.length);
    return out;
  }

  function parseTransports(value) {
    if (value === undefined || value === null || value === "") return ["websocket", "sse"];
    var list = typeof value === "string" ? value.split(",") : value;
    var out = [];
    for (var i = 0; i < list.length; i++) {
      var t = String(list[i]).replace(/^\s+|\s+$/g, "").toLowerCase();
      if (t) out.push(t);
    }
    return out;
  }

  // "ws://h:p/x" -> "http://h:p"; a bare host gets the page's scheme.
  function httpBase(host) {
    var m = /^(wss?|https?):\/\/([^\/?#]+)/i.exec(host);
    if (m) return (/^(wss|https)$/i.test(m[1]) ? "https://" : "http://") + m[2];
    var secure = root.location && root.location.protocol === "https:";
    return (secure ? "https://" : "http://") + host.replace(/\/.*$/, "");
  }

  function wsBase(host) {
    var m = /^(wss?|https?):\/\/([^\/?#]+)/i.exec(host);
    if (m) return (/^(wss|https)$/i.test(m[1]) ? "wss://" : "ws://") + m[2];
    var secure = root.location && root.location.protocol === "https:";
    return (secure ? "wss://" : "ws://") + host.replace(/\/.*$/, "");
  }

  function authPath(user, password) {
    return "/jov/auth/url/" + encodeURIComponent(user) + "/" + encodeURIComponent(password);
  }

  function jovWebSocket(host, subprotocol, transport) {
    if (!(this instanceof jovWebSocket)) return new jovWebSocket(host, subprotocol, transport);
    var o = host !== null && typeof host === "object" ? host : {
      host: host,
      subprotocol: subprotocol,
      transport: transport
    };
    this.host = o.host || "127.0.0.1";
    this.subprotocol = o.subprotocol || "";
    this.user = o.user || "";
    this.password = o.password || "";
    this.transports = parseTransports(o.transport);
    this.transport = "";
    this.id = "";
    this._handlers = {};
    this._ws = null;
    this._es = null;
    this._state = "undefined";
    this._posts = [];
    this._posting = false;
    this.open();
  }

  var proto = jovWebSocket.prototype;

  proto.on = function (event, handler) {
    (this._handlers[event] = this._handlers[event] || []).push(handler);
    return this;
  };

  proto._fire = function (event) {
    var list = this._handlers[event] || [];
    var args = Array.prototype.slice.call(arguments, 1);
    for (var i = 0; i < list.length; i++) {
      try {
        list[i].apply(this, args);
      } catch (e) {
        if (root.console) root.console.error(e);
      }
    }
  };

  proto._hasCredentials = function () {
    return this.user !== "" || this.password !== "";
  };

  proto.open = function () {
    if (this._state === "connecting" || this._state === "open") return;
    var useWS = this.transports.indexOf("websocket") >= 0 && typeof root.WebSocket === "function";
    var ES = root.EventSource || root.RavelnetEventSource;
    var useSSE = !useWS && this.transports.indexOf("sse") >= 0 && typeof ES === "function" &&
                 typeof root.XMLHttpRequest === "function";
    if (useWS) this._openWebSocket();
    else if (useSSE) this._openEventSource(ES);
    else if (typeof root.alert === "function") root.alert("WebSockets not supported by your Browser.");
  };

  proto._openWebSocket = function () {
    var self = this;
    var url = wsBase(this.host) + (this._hasCredentials() ? authPath(this.user, this.password) : "/");
    var ws = this.subprotocol ? new root.WebSocket(url, this.subprotocol) : new root.WebSocket(url);
    ws.binaryType = "arraybuffer";
    this.transport = "websocket";
    this._state = "connecting";
    this._ws = ws;
    ws.onopen = function () {
      self._state = "open";
      self._fire("open");
    };
    ws.onmessage = function (e) {
      if (typeof e.data === "string") {
        self._fire("message", decodeText(e.data));
      } else {
        var part = splitBinary(e.data);
        self._fire("stream", part.data, part.text);
      }
    };
    ws.onerror = function (e) {
      self._fire("error", e);
    };
    ws.onclose = function (e) {
      self._state = "closed";
      self._ws = null;
      self._fire("close", e.code, e.reason, e.wasClean);
    };
  };

  proto._openEventSource = function (ES) {
    var self = this;
    var path = this._hasCredentials() ? authPath(this.user, this.password) : "";
    if (this.subprotocol) path += "/" + encodeURIComponent(this.subprotocol);
    var es = new ES(httpBase(this.host) + (path || "/"));
    this.transport = "sse";
    this._state = "connecting";
    this._es = es;
    this._repeat = false;
    es.onmessage = function (e) {
      if (!self.id) {
        // The first message names this connection; the server sends it twice, so drop the echo of it.
        self.id = e.data;
        self._repeat = true;
        self._state = "open";
        self._fire("open");
        return;
      }
      if (self._repeat && e.data === self.id) {
        self._repeat = false;
        return;
      }
      self._repeat = false;
      self._fire("message", decodeText(e.data));
    };
    es.onerror = function (e) {
      if (self._es !== es) return;
      // A broken stream comes back as a new connection with an identifier of its own.
      self.id = "";
      if (es.readyState === 2) {
        self._endSSE(1006, "", false);
      } else {
        self._state = "connecting";
        self._fire("error", e);
      }
    };
  };

  proto._endSSE = function (code, reason, clean) {
    if (this._es) this._es.close();
    this._es = null;
    this.id = "";
    this._posts = [];
    this._state = "closed";
    this._fire("close", code, reason, clean);
  };

  // Posts go one at a time, so that the server gets the messages in the order they were sent.
  proto._post = function (body) {
    this._posts.push(body);
    this._nextPost();
  };

  proto._nextPost = function () {
    if (this._posting || this._posts.length === 0 || !this.id) return;
    var self = this;
    var body = this._posts.shift();
    var xhr = new root.XMLHttpRequest();
    this._posting = true;
    xhr.open("POST", httpBase(this.host) + "/jov/xhr/" + encodeURIComponent(this.id), true);
    xhr.setRequestHeader("Content-Type", "text/plain; charset=utf-8");
    if (this._hasCredentials())
      xhr.setRequestHeader("Authorization",
                           "Basic " + base64FromBytes(utf8Encode(this.user + ":" + this.password)));
    xhr.onreadystatechange = function () {
      if (xhr.readyState !== 4) return;
      self._posting = false;
      if (xhr.status !== 200) self._fire("error", { type: "error", status: xhr.status });
      self._nextPost();
    };
    xhr.send(body);
  };

  proto.send = function (text) {
    text = String(text);
    if (root.jovWebSocketBase64 === true) text = encodeText(text);
    if (this._ws) {
      this._ws.send(text);
    } else if (this._es) {
      // The server takes no empty upload.
      if (text !== "") this._post(text);
    } else {
      throw new Error("jovWebSocket is not open");
    }
  };

  // Binary over the fall-back goes as Base64 text, the only kind of message an upload carries.
  proto.sendbin = function (data) {
    if (this._ws) {
      this._ws.send(toBytes(data));
    } else if (this._es) {
      var bytes = toBytes(data);
      if (bytes.length > 0) this._post(B64_PREFIX + base64FromBytes(bytes));
    } else {
      throw new Error("jovWebSocket is not open");
    }
  };

  proto.close = function (code, reason) {
    if (this._ws) {
      this._state = "closing";
      if (code === undefined) this._ws.close();
      else this._ws.close(code, reason || "");
    } else if (this._es) {
      this._endSSE(code || 1000, reason || "", true);
    }
  };

  proto.state = function () {
    if (this._ws) {
      switch (this._ws.readyState) {
        case 0: return "connecting";
        case 1: return "open";
        case 2: return "closing";
        case 3: return "closed";
      }
      return "undefined";
    }
    return this._state;
  };

  jovWebSocket.splitBinary = splitBinary;
  jovWebSocket.joinBinary = joinBinary;
  jovWebSocket.encodeText = encodeText;
  jovWebSocket.decodeText = decodeText;

  root.jovWebSocket = jovWebSocket;
  if (typeof module !== "undefined" && module.exports) module.exports = jovWebSocket;
})(typeof window !== "undefined" ? window : this);
