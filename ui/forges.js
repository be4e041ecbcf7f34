// The two public forges by host, and the name a host is shown by. A view without a host is GitHub's, as
// the core sends it.
export const GITHUB = 'github.com';
export const GITLAB = 'gitlab.com';

export const isGitHub = (host) => !host || String(host).toLowerCase() === GITHUB;
export function forgeName(host) {
  if (isGitHub(host)) return 'GitHub';
  return String(host).toLowerCase() === GITLAB ? 'GitLab' : host;
}
