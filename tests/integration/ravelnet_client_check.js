// Checks the pure parts of the browser client script under node: the split of binary messages at their
// ten-digit length, its inverse, and the "jov@b64:" text prefix.
//   node ravelnet_client_check.js path/to/Ravelnet.js
"use strict";

const assert = require("assert");
const path = require("path");

const jovWebSocket = require(path.resolve(process.argv[2]));

function bytes(text) {
  return Uint8Array.from(Buffer.from(text, "latin1"));
}

function split(text) {
  const r = jovWebSocket.splitBinary(bytes(text));
  return [r.text, Buffer.from(r.data).toString("latin1")];
}

// [input, expected text part, expected data]
const splitCases = [
  ["0000000004ABCDrest", "ABCD", "rest"],
  ["0000000004ABCD", "ABCD", ""],                   // a text part and no data
  ["0000000032" + "G".repeat(32) + "\u0000\u00ff", "G".repeat(32), "\u0000\u00ff"],
  ["0000000005ABCD", "", "0000000005ABCD"],         // announces more than it holds
  ["0000000000rest", "", "0000000000rest"],         // a length of 0 has no text part
  ["000000004ABCDrest", "", "000000004ABCDrest"],   // nine digits, then a letter
  ["-000000004ABCDrest", "", "-000000004ABCDrest"], // a sign is not a digit
  [" 000000004ABCDrest", "", " 000000004ABCDrest"],
  ["123", "", "123"],                               // shorter than the length field
  ["", "", ""],
  ["9999999999ABCD", "", "9999999999ABCD"],
];
for (const [input, text, data] of splitCases)
  assert.deepStrictEqual(split(input), [text, data], JSON.stringify(input));

// Large: a megabyte of every octet value behind a text part, split exactly and joined back the same.
const big = new Uint8Array(1 << 20);
for (let i = 0; i < big.length; i++) big[i] = (i * 7 + 3) & 0xff;
const joined = jovWebSocket.joinBinary("guid-1234", big);
assert.strictEqual(Buffer.from(joined.subarray(0, 19)).toString("latin1"), "0000000009guid-1234");
const back = jovWebSocket.splitBinary(joined);
assert.strictEqual(back.text, "guid-1234");
assert.ok(Buffer.from(back.data).equals(Buffer.from(big)));
// The other views a message can arrive in split the same.
assert.strictEqual(jovWebSocket.splitBinary(joined.buffer).text, "guid-1234");
assert.strictEqual(jovWebSocket.splitBinary(new DataView(joined.buffer)).text, "guid-1234");

// Base64 prefix: UTF-8 both ways, large texts, and texts that only look encoded stay as they are.
const texts = ["", "Test", "gr\u00fc\u00dfe \u20ac \ud83d\ude00", "a\nb\r\nc", "x".repeat(300000)];
for (const t of texts) {
  const e = jovWebSocket.encodeText(t);
  assert.ok(e.startsWith("jov@b64:"));
  assert.strictEqual(e.substring(8), Buffer.from(t, "utf8").toString("base64"));
  assert.strictEqual(jovWebSocket.decodeText(e), t);
}
assert.strictEqual(jovWebSocket.decodeText("jov@b64:" + Buffer.from("h\u00e9").toString("base64")), "h\u00e9");
assert.strictEqual(jovWebSocket.decodeText("plain jov@b64:SGk="), "plain jov@b64:SGk=");
assert.strictEqual(jovWebSocket.decodeText("JOV@B64:SGk="), "JOV@B64:SGk=");
assert.strictEqual(jovWebSocket.decodeText("jov@b64:not base64!"), "jov@b64:not base64!");

console.log("all passed");
