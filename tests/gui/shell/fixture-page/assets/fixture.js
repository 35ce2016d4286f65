// Placeholder page of the shell tests: speaks the bridge contract and reports what it
// sees through the test command "report".
const handler = window.webkit.messageHandlers.kronvik;

// Every answer is the JSON text of an envelope.
function invoke(cmd, args = {}) {
  return handler.postMessage({ cmd, args }).then((text) => {
    const envelope = JSON.parse(text);
    return envelope.ok ? envelope.value : Promise.reject(envelope.error);
  });
}

const report = (what, data = {}) => invoke('report', { what, ...data });

window.__kronvikEvent = (name, payload) => { report('event', { name, payload }); };

async function settle(promise) {
  try { return { value: await promise }; } catch (error) { return { error }; }
}

async function main() {
  document.getElementById('status').textContent = 'gotowe';
  await report('loaded', {
    path: location.pathname,
    inline_ran: window.inlineRan === true,
    color: getComputedStyle(document.body).color,
  });
  await report('echo', await settle(invoke('echo', { text: 'zażółć gęślą jaźń', n: 7 })));
  await report('fail', await settle(invoke('fail')));
  await report('unknown', await settle(invoke('no_such_command')));
  await report('version', await settle(invoke('plugin:app_version')));
  await report('log', await settle(invoke('plugin:log', { level: 'info', message: 'UI: fixture gotowa' })));
  await report('ready');
}

main();
