// Reports the first painted frame: two animation frames after the script ran.
requestAnimationFrame(() => requestAnimationFrame(() => {
  window.webkit.messageHandlers.kronvik.postMessage({ cmd: 'painted', args: {} });
}));
