/*
 * Ravelnet EventSource for browsers without one: the event stream read through XMLHttpRequest as it
 * arrives. It is installed as window.EventSource only where that is missing, and is always reachable as
 * window.RavelnetEventSource.
 *
 * Supported: onopen/onmessage/onerror, addEventListener/removeEventListener, readyState, url, close(),
 * the "data", "event", "id" and "retry" fields, reconnection with Last-Event-ID.
 */
(function (root) {
  "use strict";

  var CONNECTING = 0, OPEN = 1, CLOSED = 2;
  // Reconnection delays from the stream are kept within sane bounds.
  var MIN_RETRY = 100, MAX_RETRY = 60000;

  function RavelnetEventSource(url, options) {
    if (!(this instanceof RavelnetEventSource)) return new RavelnetEventSource(url, options);
    this.url = String(url);
    this.withCredentials = !!(options && options.withCredentials);
    this.readyState = CONNECTING;
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this._listeners = {};
    this._retry = 3000;
    this._lastEventId = "";
    this._xhr = null;
    this._timer = null;
    this._connect();
  }

  RavelnetEventSource.CONNECTING = CONNECTING;
  RavelnetEventSource.OPEN = OPEN;
  RavelnetEventSource.CLOSED = CLOSED;

  var proto = RavelnetEventSource.prototype;
  proto.CONNECTING = CONNECTING;
  proto.OPEN = OPEN;
  proto.CLOSED = CLOSED;

  proto.addEventListener = function (type, fn) {
    var list = this._listeners[type] = this._listeners[type] || [];
    if (list.indexOf(fn) < 0) list.push(fn);
  };

  proto.removeEventListener = function (type, fn) {
    var list = this._listeners[type] || [];
    var i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  };

  proto.dispatchEvent = function (event) {
    var handler = this["on" + event.type];
    var list = (this._listeners[event.type] || []).slice();
    if (typeof handler === "function") list.unshift(handler);
    for (var i = 0; i < list.length; i++) {
      try {
        list[i].call(this, event);
      } catch (e) {
        if (root.console) root.console.error(e);
      }
    }
    return true;
  };

  proto.close = function () {
    this.readyState = CLOSED;
    if (this._timer) {
      clearTimeout(this._timer);
      this._timer = null;
    }
    if (this._xhr) {
      var xhr = this._xhr;
      this._xhr = null;
      xhr.onreadystatechange = xhr.onprogress = xhr.onload = xhr.onerror = null;
      try {
        xhr.abort();
      } catch (e) {}
    }
  };

  proto._connect = function () {
    var self = this;
    var xhr = new root.XMLHttpRequest();
    this._xhr = xhr;
    this._seen = 0;
    this._buffer = "";
    this._resetEvent();
    xhr.open("GET", this.url, true);
    xhr.withCredentials = this.withCredentials;
    xhr.setRequestHeader("Accept", "text/event-stream");
    xhr.setRequestHeader("Cache-Control", "no-cache");
    if (this._lastEventId) xhr.setRequestHeader("Last-Event-ID", this._lastEventId);
    var opened = false;
    function take() {
      if (self._xhr !== xhr) return;
      if (!opened && xhr.readyState >= 2) {
        var type = xhr.getResponseHeader("Content-Type") || "";
        if (xhr.status !== 200 || !/^text\/event-stream/i.test(type)) {
          self._fail();
          return;
        }
        opened = true;
        self.readyState = OPEN;
        self.dispatchEvent({ type: "open", target: self });
      }
      if (opened && xhr.readyState >= 3) {
        var text = xhr.responseText || "";
        if (text.length > self._seen) {
          var chunk = text.substring(self._seen);
          self._seen = text.length;
          self._parse(chunk);
        }
      }
    }
    xhr.onreadystatechange = function () {
      take();
      if (self._xhr === xhr && xhr.readyState === 4) self._reconnect();
    };
    xhr.onprogress = take;
    xhr.send(null);
  };

  // A stream that cannot be an event stream ends for good.
  proto._fail = function () {
    this.close();
    this.dispatchEvent({ type: "error", target: this });
  };

  proto._reconnect = function () {
    var self = this;
    if (this.readyState === CLOSED) return;
    this._xhr = null;
    this.readyState = CONNECTING;
    this.dispatchEvent({ type: "error", target: this });
    if (this.readyState === CLOSED) return;
    this._timer = setTimeout(function () {
      self._timer = null;
      if (self.readyState !== CLOSED) self._connect();
    }, this._retry);
  };

  proto._resetEvent = function () {
    this._data = [];
    this._hasData = false;
    this._type = "";
  };

  // Lines end with CR LF, LF or CR; a CR at the very end may be the first half of a CR LF, so it waits.
  proto._parse = function (chunk) {
    var text = this._buffer + chunk;
    var start = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charAt(i);
      if (c !== "\r" && c !== "\n") continue;
      if (c === "\r" && i + 1 === text.length) break;
      this._line(text.substring(start, i));
      if (c === "\r" && text.charAt(i + 1) === "\n") i++;
      start = i + 1;
      if (this.readyState === CLOSED) return;
    }
    this._buffer = text.substring(start);
  };

  proto._line = function (line) {
    if (line === "") {
      this._dispatch();
      return;
    }
    if (line.charAt(0) === ":") return;
    var colon = line.indexOf(":");
    var name = colon < 0 ? line : line.substring(0, colon);
    var value = colon < 0 ? "" : line.substring(colon + 1);
    if (value.charAt(0) === " ") value = value.substring(1);
    if (name === "data") {
      this._data.push(value);
      this._hasData = true;
    } else if (name === "event") {
      this._type = value;
    } else if (name === "id") {
      if (value.indexOf("\u0000") < 0) this._lastEventId = value;
    } else if (name === "retry") {
      if (/^[0-9]+$/.test(value))
        this._retry = Math.min(MAX_RETRY, Math.max(MIN_RETRY, parseInt(value, 10)));
    }
  };

  proto._dispatch = function () {
    var hasData = this._hasData;
    var data = this._data.join("\n");
    var type = this._type || "message";
    this._resetEvent();
    if (!hasData) return;
    this.dispatchEvent({
      type: type,
      data: data,
      lastEventId: this._lastEventId,
      origin: this.url.replace(/^([a-z]+:\/\/[^\/]+).*$/i, "$1"),
      target: this
    });
  };

  root.RavelnetEventSource = RavelnetEventSource;
  if (typeof root.EventSource !== "function") root.EventSource = RavelnetEventSource;
  if (typeof module !== "undefined" && module.exports) module.exports = RavelnetEventSource;
})(typeof window !== "undefined" ? window : this);
