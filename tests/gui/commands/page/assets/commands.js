// Calls the program's commands through the real bridge, as the page does, and reports each
// answer to the test host through its command "report".
const handler = window.webkit.messageHandlers.kronvik;

function invoke(cmd, args = {}) {
  return handler.postMessage({ cmd, args }).then((envelope) =>
    envelope.ok ? envelope.value : Promise.reject(envelope.error));
}

async function settle(promise) {
  try { return { value: await promise }; } catch (error) { return { error }; }
}

const calls = [
  ['session_info', 'session_info', {}],
  ['clock_status', 'clock_status', {}],
  ['unknown', 'Clock_Status', {}],
  ['bad_status', 'update_tray', { status: 'Clocked_In', tooltip: 'x' }],
];

async function main() {
  for (const [what, cmd, args] of calls) {
    await invoke('report', { what, answer: await settle(invoke(cmd, args)) });
  }
  document.getElementById('status').textContent = 'gotowe';
  await invoke('report', { what: 'done' });
}

main();
