// Calls the program's commands through the real bridge, as the page does, and reports each
// envelope to the test host through its command "report" as the text JSON.stringify makes of
// it: the host compares that text byte for byte, so the order of the members counts.
const handler = window.webkit.messageHandlers.kronvik;

// The reply is the envelope's JSON text. Anything else is passed on as it came, so a host
// that answers with a converted value shows up as a mismatch rather than a parse failure.
function post(message) {
  return handler.postMessage(message).then((reply) =>
    typeof reply === 'string' ? JSON.parse(reply) : reply);
}

const calls = [
  ['session_info', { cmd: 'session_info', args: {} }],
  ['clock_status', { cmd: 'clock_status', args: {} }],
  ['clock_in', { cmd: 'clock_in', args: {} }],
  ['break_start', { cmd: 'break_start', args: {} }],
  ['unknown', { cmd: 'Clock_Status', args: {} }],
  ['bad_status', { cmd: 'update_tray', args: { status: 'Clocked_In', tooltip: 'x' } }],
  ['dropped', { cmd: 'drop', args: {} }],
  ['malformed', { args: {} }],
  ['version', { cmd: 'plugin:app_version', args: {} }],
];

async function main() {
  for (const [what, message] of calls) {
    let text;
    try {
      text = JSON.stringify(await post(message));
    } catch (error) {
      text = `rejected: ${error}`;
    }
    await post({ cmd: 'report', args: { what, text } });
  }
  document.getElementById('status').textContent = 'gotowe';
  await post({ cmd: 'report', args: { what: 'done' } });
}

main();
