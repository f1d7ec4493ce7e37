/*
 * Ravelnet Flash bridge loader: a WebSocket for browsers that have the Flash plug-in but no WebSocket.
 * The movie WebSocketMain.swf (served by the same server) opens the socket; this script gives it the
 * WebSocket interface. In every other browser the script does nothing, so the client goes on to its
 * next transport.
 *
 * The movie calls window.RavelnetFlash.event(id, kind, data, code, reason) with kind "open", "message",
 * "error" or "close"; the script calls the movie's create(id, url, protocol), send(id, text) and
 * close(id, code, reason).
 */
(function (root) {
  "use strict";

  var doc = root.document;
  if (!doc || typeof root.WebSocket === "function") return;

  function hasFlash() {
    var mime = root.navigator && root.navigator.mimeTypes &&
               root.navigator.mimeTypes["application/x-shockwave-flash"];
    return !!(mime && mime.enabledPlugin);
  }

  if (!hasFlash()) return;

  // The movie comes from where this script came from.
  function movieURL() {
    var scripts = doc.getElementsByTagName("script");
    for (var i = scripts.length - 1; i >= 0; i--) {
      var m = /^(.*\/)[^\/]*\.js(\?.*)?$/.exec(scripts[i].src || "");
      if (m) return m[1] + "WebSocketMain.swf";
    }
    return "/WebSocketMain.swf";
  }

  var movie = null;
  var ready = false;
  var waiting = [];
  var sockets = {};
  var nextId = 1;

  function withMovie(fn) {
    if (ready) fn(movie);
    else waiting.push(fn);
  }

  function embed() {
    if (movie) return;
    var box = doc.createElement("div");
    box.style.position = "absolute";
    box.style.left = "-100px";
    box.style.top = "0";
    box.style.width = "1px";
    box.style.height = "1px";
    var object = doc.createElement("object");
    object.id = "RavelnetFlashMovie";
    object.type = "application/x-shockwave-flash";
    object.data = movieURL();
    object.width = "1";
    object.height = "1";
    var param = doc.createElement("param");
    param.name = "allowScriptAccess";
    param.value = "always";
    object.appendChild(param);
    box.appendChild(object);
    (doc.body || doc.documentElement).appendChild(box);
    movie = object;
  }

  function FlashWebSocket(url, protocol) {
    this.url = String(url);
    this.protocol = "";
    this.readyState = FlashWebSocket.CONNECTING;
    this.binaryType = "arraybuffer";
    this.onopen = this.onmessage = this.onerror = this.onclose = null;
    this._id = nextId++;
    sockets[this._id] = this;
    var self = this;
    var protocols = protocol === undefined ? "" : [].concat(protocol).join(",");
    if (doc.body) embed();
    else root.addEventListener("load", embed);
    withMovie(function (m) {
      m.create(self._id, self.url, protocols);
    });
  }

  FlashWebSocket.CONNECTING = 0;
  FlashWebSocket.OPEN = 1;
  FlashWebSocket.CLOSING = 2;
  FlashWebSocket.CLOSED = 3;

  FlashWebSocket.prototype.send = function (data) {
    if (this.readyState !== FlashWebSocket.OPEN) throw new Error("INVALID_STATE_ERR");
    var id = this._id;
    // The bridge carries text only.
    var text = typeof data === "string" ? data : String(data);
    withMovie(function (m) {
      m.send(id, encodeURIComponent(text));
    });
  };

  FlashWebSocket.prototype.close = function (code, reason) {
    if (this.readyState >= FlashWebSocket.CLOSING) return;
    this.readyState = FlashWebSocket.CLOSING;
    var id = this._id;
    withMovie(function (m) {
      m.close(id, code || 1000, reason || "");
    });
  };

  root.RavelnetFlash = {
    // Called by the movie once its interface is there.
    ready: function () {
      ready = true;
      var list = waiting;
      waiting = [];
      for (var i = 0; i < list.length; i++) list[i](movie);
    },
    event: function (id, kind, data, code, reason) {
      var ws = sockets[id];
      if (!ws) return;
      var handler = ws["on" + kind];
      if (kind === "open") ws.readyState = FlashWebSocket.OPEN;
      if (kind === "close") {
        ws.readyState = FlashWebSocket.CLOSED;
        delete sockets[id];
      }
      // Each call goes out on its own turn: the movie must not be re-entered from a handler.
      setTimeout(function () {
        if (typeof handler !== "function") return;
        var event = { type: kind, target: ws };
        if (kind === "message") event.data = decodeURIComponent(data);
        if (kind === "close") {
          event.code = code;
          event.reason = reason || "";
          event.wasClean = code === 1000;
        }
        handler.call(ws, event);
      }, 0);
    }
  };

  root.WebSocket = FlashWebSocket;
})(typeof window !== "undefined" ? window : this);
