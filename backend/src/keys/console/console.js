// The key console: lists the device's SSH keys from the key service and
// sends an administrator's decisions back to it, from the same origin.
//
// No library and nothing from elsewhere: the page's policy allows script,
// style and connections to its own origin only.  Every text that comes from
// the service (key comments, user ids) goes into the page as text
// (textContent), never as markup.
//
// Requests go to location.origin + path: a page opened from a URL with
// credentials in it (user:password@host in its address) would otherwise make
// every relative URL carry them, and fetch() refuses such URLs.
"use strict";

(function () {
  const REFRESH_MS = 5000;   // the lists are reloaded this often
  const AUDIT_LIMIT = 50;    // audit records shown

  // ---- SHA-256 (FIPS 180-4) ----------------------------------------------
  // Fingerprints are computed here rather than with crypto.subtle, which
  // browsers offer only to secure contexts: a device reached over plain HTTP
  // by another name than localhost is not one.

  const K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ];

  function rotr(x, n) {
    return (x >>> n) | (x << (32 - n));
  }

  // The 32-byte digest of `data` (a Uint8Array).
  function sha256(data) {
    const h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
    // The message, a 1 bit, zeros, and its length in bits as 64 bits big-endian.
    const padded = new Uint8Array(Math.ceil((data.length + 9) / 64) * 64);
    padded.set(data);
    padded[data.length] = 0x80;
    const view = new DataView(padded.buffer);
    view.setUint32(padded.length - 8, Math.floor(data.length / 0x20000000));
    view.setUint32(padded.length - 4, (data.length * 8) >>> 0);
    const w = new Uint32Array(64);
    for (let block = 0; block < padded.length; block += 64) {
      for (let i = 0; i < 16; i++) w[i] = view.getUint32(block + 4 * i);
      for (let i = 16; i < 64; i++) {
        const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >>> 3);
        const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >>> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;  // Uint32Array: taken modulo 2^32
      }
      let [a, b, c, d, e, f, g, hh] = h;
      for (let i = 0; i < 64; i++) {
        const t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
        const t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        hh = g;
        g = f;
        f = e;
        e = (d + t1) >>> 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) >>> 0;
      }
      [a, b, c, d, e, f, g, hh].forEach((v, i) => { h[i] = (h[i] + v) >>> 0; });
    }
    const out = new Uint8Array(32);
    const outView = new DataView(out.buffer);
    h.forEach((v, i) => outView.setUint32(4 * i, v));
    return out;
  }

  // ---- Keys ----------------------------------------------------------------

  // The bytes of standard base64 text; null when it is not that.
  function fromBase64(text) {
    if (!/^[A-Za-z0-9+/]+={0,2}$/.test(text) || text.length % 4 === 1) return null;
    try {
      const bin = atob(text);
      const out = new Uint8Array(bin.length);
      for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
      return out;
    } catch (e) {
      return null;
    }
  }

  function toBase64(bytes) {
    let bin = "";
    bytes.forEach((b) => { bin += String.fromCharCode(b); });
    return btoa(bin);
  }

  // The key type that a key blob names in its first field (a 32-bit
  // big-endian length, then the name); null when it names none.
  function blobType(blob) {
    if (blob.length < 4) return null;
    const n = new DataView(blob.buffer, blob.byteOffset).getUint32(0);
    if (n === 0 || n > 64 || blob.length < 4 + n) return null;
    return String.fromCharCode.apply(null, blob.subarray(4, 4 + n));
  }

  // {type, comment, fingerprint} of an authorized keys line, or null when
  // the text holds no key.  Options may stand before the key ("from=... 
  // ssh-ed25519 AAAA... comment"): the key is the first word followed by
  // base64 whose blob names that word as its type, as the SSH server reads
  // it.  The fingerprint is the one `ssh-keygen -l` prints: "SHA256:" and
  // the unpadded base64 of the SHA-256 of the blob.
  function describeKey(text) {
    const words = text.trim().split(/\s+/);
    for (let i = 0; i + 1 < words.length; i++) {
      const blob = fromBase64(words[i + 1]);
      if (blob && blobType(blob) === words[i]) {
        return {
          type: words[i],
          comment: words.slice(i + 2).join(" "),
          fingerprint: "SHA256:" + toBase64(sha256(blob)).replace(/=+$/, ""),
        };
      }
    }
    return null;
  }

  // ---- Times ---------------------------------------------------------------

  // An RFC 3339 time as a local, readable date and time; the text itself
  // when it does not parse.  Date parsing is only sure of milliseconds, so
  // finer fractions are cut first.
  function localTime(text) {
    const d = new Date(String(text).replace(/(\.\d{3})\d+/, "$1"));
    if (isNaN(d.getTime())) return String(text);
    return d.toLocaleString(undefined, {
      year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", second: "2-digit",
    });
  }

  // ---- Requests ------------------------------------------------------------

  // What a failed request means to the administrator.  `what` names the
  // request ("Loading the keys", "Granting the key", ...); `refused` says
  // why the service would refuse this request's content (400).
  function explain(what, status, refused) {
    switch (status) {
      case 0:
        return `${what} failed: the key service cannot be reached (network error). It is tried again shortly.`;
      case 400:
        return `${what} failed: the key service refused it (400). ${refused || "The request was not understood."}`;
      case 401:
        return `${what} failed: you are not an administrator of this device (401).`;
      case 403:
        return `${what} failed: the key service refused it as a request from another site (403). Open the console from the device's own address.`;
      case 404:
        return `${what} failed: the key service does not offer it (404).`;
      case 429:
      case 503:
        return `${what} failed: the key service is busy (${status}). Try again in a moment.`;
      case 500:
        return `${what} failed: the key service cannot reach the device's user manager or read its keys file (500). Try again later.`;
      default:
        return `${what} failed: the key service answered ${status}.`;
    }
  }

  // {status, text}: status 0 when the request itself failed.
  async function request(method, path, body) {
    const init = {method, cache: "no-store", credentials: "same-origin"};
    if (body !== undefined) {
      init.headers = {"Content-Type": "application/json"};
      init.body = JSON.stringify(body);
    }
    try {
      const res = await fetch(location.origin + path, init);
      return {status: res.status, text: await res.text()};
    } catch (e) {
      return {status: 0, text: String(e)};
    }
  }

  // ---- The page ------------------------------------------------------------

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // A table cell with the column's name for the narrow layout, where rows
  // are shown as cards.  Explicit roles keep the table a table to assistive
  // technology when the cards' layout drops its display as one.
  function cell(label, content, className) {
    const td = el("td", className);
    td.setAttribute("role", "cell");
    td.dataset.label = label;
    if (content instanceof Node) td.append(content);
    else td.textContent = content;
    return td;
  }

  function showProblem(text) {
    $("notice").textContent = "";
    $("problem").textContent = text;
  }

  function showDone(text) {
    $("problem").textContent = "";
    $("notice").textContent = text;
  }

  const ACTIONS = {
    grant: {
      label: "Grant", method: "POST", path: "/admin/review", doing: "Granting the key", done: "Granted",
      title: "Grant this key?", tone: "primary",
      text: "The key will be able to log in to the device over SSH.",
      refused: "The key is no longer pending (another administrator may have rejected it), or it is not a valid SSH public key.",
    },
    reject: {
      label: "Reject", method: "POST", path: "/admin/reject", doing: "Rejecting the key", done: "Rejected",
      title: "Reject this application?", tone: "danger",
      text: "The application is dropped; the key cannot log in.",
      refused: "The request was not understood.",
    },
    revoke: {
      label: "Revoke", method: "DELETE", path: "/admin/del", doing: "Revoking the key", done: "Revoked",
      title: "Revoke this key?", tone: "danger",
      text: "The key is removed from the device's authorized keys and can no longer log in.",
      refused: "It is not a valid SSH public key, or the authorized keys file cannot be changed.",
    },
  };

  // Whether a listed record stands for a line of the authorized keys file
  // that has no record: the service lists those as granted to "unknown".
  function isUnrecorded(r) {
    return r.status === "grant" && r.uid === "unknown" && r.deviceId === "unknown";
  }

  // What the table shows of one listed record.
  function describeRecord(r) {
    const key = String(r.publicKey || "");
    const unrecorded = isUnrecorded(r);
    let status, actions;
    if (unrecorded) {
      status = {text: "in the file, no record", className: "unrecorded"};
      actions = ["revoke"];
    } else if (r.status === "grant") {
      status = {text: "granted", className: "granted"};
      actions = ["revoke"];
    } else if (r.status === "pending") {
      status = {text: "pending", className: "pending"};
      actions = ["grant", "reject"];
    } else {
      status = {text: String(r.status), className: ""};
      actions = [];
    }
    return {
      key, status, actions, unrecorded,
      uid: String(r.uid), deviceId: String(r.deviceId),
      // A record made on the spot for a line without record has the time of
      // the listing, not of any addition.
      added: unrecorded ? "unknown" : localTime(r.addTime),
      addedRaw: unrecorded ? "" : String(r.addTime),
      described: describeKey(key),
    };
  }

  function keyCell(d) {
    const box = el("div");
    if (d.described) {
      box.append(el("span", "key-type", d.described.type));
      if (d.described.comment) box.append(el("span", "key-comment", d.described.comment));
    } else {
      box.append(el("span", "key-type bad", "not an SSH key"));
      box.append(el("span", "key-comment mono", d.key.length > 60 ? d.key.slice(0, 60) + "…" : d.key));
    }
    return box;
  }

  function renderKeys(list) {
    const tbody = $("keys").tBodies[0];
    const rows = list.map((r) => {
      const d = describeRecord(r);
      const tr = el("tr");
      tr.setAttribute("role", "row");
      tr.append(cell("Status", el("span", "badge " + d.status.className, d.status.text)));
      tr.append(cell("User", d.uid));
      tr.append(cell("Device", d.deviceId));
      if (d.addedRaw) {
        const t = el("time", "", d.added);
        t.dateTime = d.addedRaw;
        tr.append(cell("Added", t));
      } else {
        tr.append(cell("Added", d.added));
      }
      tr.append(cell("Key", keyCell(d)));
      tr.append(cell("Fingerprint", d.described ? d.described.fingerprint : "none", "mono fingerprint"));
      const buttons = el("div", "buttons");
      for (const name of d.actions) {
        const a = ACTIONS[name];
        const b = el("button", a.tone, a.label);
        b.type = "button";
        b.dataset.action = name;
        b.dataset.key = d.key;
        b.setAttribute("aria-label", `${a.label} the key ${d.described ? d.described.fingerprint : ""} of ${d.uid}`);
        b.addEventListener("click", () => act(name, d, b));
        buttons.append(b);
      }
      tr.append(cell("Actions", buttons, "actions"));
      return tr;
    });
    // A keyboard user's place survives the reload: the button that had the
    // focus is found again by its key and action.
    const focused = document.activeElement;
    const hadFocus = tbody.contains(focused) && focused.dataset.action
      ? {action: focused.dataset.action, key: focused.dataset.key} : null;
    tbody.replaceChildren(...rows);
    if (hadFocus) focusButton(hadFocus.action, hadFocus.key) || $("keys-title").focus();

    const counts = {pending: 0, grant: 0};
    list.forEach((r) => { if (r.status in counts) counts[r.status]++; });
    $("keys").hidden = list.length === 0;
    keysSummary = list.length === 0
      ? "No keys: none in the authorized keys file and no application pending."
      : `${list.length} ${list.length === 1 ? "key" : "keys"}: ${counts.pending} pending, ${counts.grant} granted.`;
  }

  function focusButton(action, key) {
    for (const b of $("keys").querySelectorAll("button[data-action]")) {
      if (b.dataset.action === action && b.dataset.key === key) {
        b.focus();
        return true;
      }
    }
    return false;
  }

  function renderAudit(records) {
    const tbody = $("audit").tBodies[0];
    tbody.replaceChildren(...records.map((r) => {
      const tr = el("tr");
      tr.setAttribute("role", "row");
      const t = el("time", "", localTime(r.time));
      t.dateTime = String(r.time);
      tr.append(cell("Time", t));
      tr.append(cell("Who", String(r.uid)));
      tr.append(cell("Device", String(r.deviceId)));
      tr.append(cell("Action", String(r.action)));
      tr.append(cell("Fingerprint", r.fingerprint ? String(r.fingerprint) : "none", "mono fingerprint"));
      const ok = r.status >= 200 && r.status < 300;
      tr.append(cell("Answer", el("span", "badge " + (ok ? "granted" : "refused"), String(r.status))));
      return tr;
    }));
    $("audit").hidden = records.length === 0;
  }

  let lastKeys = null;   // the last listing's signature: an unchanged list is not redrawn
  let lastAudit = null;
  let keysSummary = "";

  async function loadKeys() {
    const r = await request("GET", "/admin/keys");
    if (r.status !== 200) {
      $("keys-state").textContent = explain("Loading the keys", r.status);
      return;
    }
    let list;
    try {
      list = JSON.parse(r.text) || [];
    } catch (e) {
      $("keys-state").textContent = "Loading the keys failed: the answer is not a key list.";
      return;
    }
    // A line without record is listed with the time of each listing; that
    // alone is no change worth a redraw (which would also move a mouse
    // user's target away under the pointer).
    const signature = JSON.stringify(list.map((k) => (isUnrecorded(k) ? {...k, addTime: ""} : k)));
    if (signature !== lastKeys) {
      lastKeys = signature;
      renderKeys(list);
    }
    $("keys-state").textContent = `${keysSummary} Updated ${new Date().toLocaleTimeString()}.`;
  }

  async function loadAudit() {
    const r = await request("GET", `/admin/audit?limit=${AUDIT_LIMIT}`);
    if (r.status !== 200) {
      $("audit-state").textContent = explain("Loading the audit trail", r.status);
      return;
    }
    let records;
    try {
      records = JSON.parse(r.text) || [];
    } catch (e) {
      $("audit-state").textContent = "Loading the audit trail failed: the answer is not a list of records.";
      return;
    }
    $("audit-state").textContent = records.length === 0
      ? "No changes recorded yet."
      : `The latest ${records.length} ${records.length === 1 ? "change" : "changes"}, newest first.`;
    if (r.text !== lastAudit) {
      lastAudit = r.text;
      renderAudit(records);
    }
  }

  // One reload at a time; a reload asked for meanwhile runs right after, so
  // that the list shown after an action is never older than the action.
  let loading = null;
  let again = false;
  function reload() {
    if (loading) {
      again = true;
      return loading;
    }
    loading = (async () => {
      do {
        again = false;
        await Promise.all([loadKeys(), loadAudit()]);
      } while (again);
      loading = null;
    })();
    return loading;
  }

  // ---- Confirmation --------------------------------------------------------

  // Asks to confirm `action` on the key `d`; resolves true when confirmed.
  // The dialog is modal (the page behind it is inert), keeps Tab within its
  // buttons, closes with Escape as Cancel, and hands the focus back to the
  // button that opened it (or, when a reload replaced that button, to its
  // equal, else to the list's heading).
  function confirmAction(action, d, opener) {
    const a = ACTIONS[action];
    const dialog = $("confirm");
    $("confirm-title").textContent = a.title;
    $("confirm-text").textContent = a.text;
    $("confirm-fingerprint").textContent = d.described ? d.described.fingerprint : "none (not an SSH key)";
    $("confirm-key").textContent = d.described
      ? [d.described.type, d.described.comment].filter(Boolean).join(" ") : d.key;
    $("confirm-user").textContent = d.unrecorded ? "unknown (no record)" : d.uid;
    $("confirm-device").textContent = d.unrecorded ? "unknown (no record)" : d.deviceId;
    const ok = $("confirm-ok");
    ok.textContent = a.label;
    ok.className = a.tone;
    dialog.returnValue = "";
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => {
        if (opener.isConnected) opener.focus();
        else if (!focusButton(action, d.key)) $("keys-title").focus();
        resolve(dialog.returnValue === "ok");
      }, {once: true});
      dialog.showModal();
      // The safe choice has the focus first.
      $("confirm-cancel").focus();
    });
  }

  function setUpDialog() {
    const dialog = $("confirm");
    $("confirm-cancel").addEventListener("click", () => dialog.close("cancel"));
    $("confirm-ok").addEventListener("click", () => dialog.close("ok"));
    dialog.addEventListener("keydown", (ev) => {
      if (ev.key !== "Tab") return;
      const stops = [$("confirm-cancel"), $("confirm-ok")];
      const i = stops.indexOf(document.activeElement);
      const next = ev.shiftKey ? (i <= 0 ? stops.length - 1 : i - 1) : (i + 1) % stops.length;
      stops[next].focus();
      ev.preventDefault();
    });
  }

  // ---- Actions -------------------------------------------------------------

  async function act(action, d, button) {
    if (!(await confirmAction(action, d, button))) return;
    const a = ACTIONS[action];
    const r = await request(a.method, a.path, {publicKey: d.key});
    if (r.status === 200) {
      showDone(`${a.done}: ${d.described ? d.described.fingerprint : d.key} (${d.uid}).`);
    } else {
      showProblem(explain(a.doing, r.status, a.refused));
    }
    await reload();
  }

  async function add(ev) {
    ev.preventDefault();
    const field = $("add-key");
    const key = field.value.trim();
    if (!key) {
      showProblem("Adding the key failed: paste a public key first.");
      field.focus();
      return;
    }
    // The service takes any one line that begins with "ssh-" into the
    // authorized keys file; what the SSH server could not read as a key is
    // stopped here.
    const described = describeKey(key);
    if (!described || key.includes("\n")) {
      showProblem("Adding the key failed: this is not one SSH public key line"
        + " (its type, its base64 blob, and a comment if any).");
      field.focus();
      return;
    }
    const r = await request("POST", "/admin/add", {publicKey: key});
    if (r.status === 200) {
      showDone(`Added: ${described.fingerprint}.`);
      field.value = "";
    } else {
      showProblem(explain("Adding the key", r.status,
        "It is not a valid SSH public key (one line: type, base64, comment), or the authorized keys file cannot be changed."));
    }
    await reload();
  }

  function start() {
    setUpDialog();
    $("add-form").addEventListener("submit", add);
    $("reload").addEventListener("click", () => reload());
    reload();
    setInterval(reload, REFRESH_MS);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
