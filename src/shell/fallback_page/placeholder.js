// Stands in for the page until the program is built with ui/.
window.addEventListener('DOMContentLoaded', () => {
  document.getElementById('close').addEventListener('click', () => window.kestrin.appWindow.close());
  window.kestrin.invoke('app_ready');
});
