// The test page: records what the policy refused and tells the shell it is ready.
window.cspViolations = [];
document.addEventListener('securitypolicyviolation', (e) => window.cspViolations.push(e.effectiveDirective));
window.pageMarker = String(Math.random());
window.addEventListener('DOMContentLoaded', () => {
  document.getElementById('state').textContent = 'ready';
  window.kestrin.invoke('app_ready');
});
