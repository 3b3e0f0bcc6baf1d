// What the web application does with the agent's bridge, with the browser's
// own fetch: every request that carries JSON or a session token is preceded
// by the browser's CORS preflight, and every reply must pass the browser's
// CORS check. runTransfer reports ok only when every fetch resolved and was ok.

const BRIDGE = 'http://127.0.0.1:47831';

function newCommandId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function show(id, text) {
  document.getElementById(id).textContent = text;
}

async function call(method, path, { body, token, pairingKey } = {}) {
  const headers = {};
  if (body !== undefined) headers['content-type'] = 'application/json';
  if (token) headers.authorization = `Bearer ${token}`;
  if (pairingKey) headers['x-tessel-pairing'] = pairingKey;
  const response = await fetch(BRIDGE + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    cache: 'no-store',
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
  return JSON.parse(text);
}

function command(token, action, members = {}) {
  return call('POST', '/command', {
    body: { action, commandId: newCommandId(), ...members },
    token,
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Opens a session with the pairing key, asks the service (through the agent)
// for its catalogue and a new flight, prepares the listed media for that
// flight and follows the snapshot until the transfer is over.
window.runTransfer = async ({ pairingKey, fileIds, timeoutMs }) => {
  const steps = [];
  const step = (text) => {
    steps.push(text);
    show('log', steps.join('\n'));
  };
  try {
    const hello = await call('GET', '/hello');
    step(`agent ${hello.agentVersion} (${hello.environment})`);
    const { token } = await call('POST', '/session', { body: {}, pairingKey });
    step('session ouverte');
    const catalog = await command(token, 'catalog');
    step(`catalogue : ${catalog.pilots.length} pilote(s)`);
    const flight = await command(token, 'create_flight', {
      pilotId: catalog.pilots[0].id,
      flightLocalDate: '2024-06-01',
      flightLocalTime: '10:30',
      passengerFirstName: 'Ana',
    });
    step(`vol ${flight.flightId}`);
    const { transferId } = await command(token, 'prepare', { fileIds, flightId: flight.flightId });
    step(`transfert ${transferId}`);

    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const snapshot = await call('GET', '/snapshot', { token });
      const transfer = snapshot.transfers.find((t) => t.id === transferId);
      if (!transfer) throw new Error(`transfer ${transferId} missing from the snapshot`);
      show('status', `${transfer.status} ${transfer.uploadedBytes}/${transfer.totalBytes}`);
      if (['completed', 'abandoned', 'action_required', 'paused'].includes(transfer.status)) {
        step(`fin : ${transfer.status} ${transfer.error}`);
        return { ok: transfer.status === 'completed', transfer, flight, steps };
      }
      if (Date.now() > deadline) throw new Error(`transfer still ${transfer.status}`);
      await sleep(200);
    }
  } catch (error) {
    step(`échec : ${error}`);
    show('status', 'échec');
    return { ok: false, error: String(error), steps };
  }
};
