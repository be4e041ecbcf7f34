/*
 * Fakes the AI service, builds the state file and writes the page script for a load run. The
 * number at the end of "repository-N" ties the three together: many_repos puts it into the ids,
 * the script picks ids by N % 3, and the service reads N back out of the prompt to choose its
 * reply. Requests share just one piece of state here, the attempt counters, which are guarded by a
 * mutex.
 */
#include "support/stress_run.hpp"

#include <array>

#include "ai/ai_test_support.hpp"

namespace kestrin::test {

namespace {

// "Repository: owner/name\n" opens the request's user message.
std::string repository_name(const FakeRequest& request) {
  // With the third argument false, a malformed body gives a discarded value instead of an
  // exception; it fails is_object below and the name comes back empty.
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body["messages"].is_array() || body["messages"].empty()) return {};
  const nlohmann::json& content = body["messages"][0]["content"];
  if (!content.is_string()) return {};
  const std::string& text = content.get_ref<const std::string&>();
  const auto line = text.find("Repository: ");
  if (line == std::string::npos) return {};
  const auto end = text.find('\n', line);
  // 12 is the length of "Repository: ". Without a line break `end` is npos, and the rest of the
  // text is taken. "Repository: owner7/repository-57\n" gives "owner7/repository-57".
  const std::string full = text.substr(line + 12, end == std::string::npos ? end : end - line - 12);
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so the whole text is the name.
  return full.substr(full.rfind('/') + 1);
}

// "repository-57" gives 57. A name without a dash, the empty one included, gives 0, as does one
// without digits after the dash; such requests therefore get the rate-limit pattern of N % 3 == 0.
int number_of(const std::string& name) {
  const auto dash = name.rfind('-');
  return dash == std::string::npos ? 0 : std::atoi(name.c_str() + dash + 1);
}

}  // namespace

StressAiService::StressAiService() {
  // The handler keeps `this`, so the object has to stay alive and in place for as long as the
  // server can call it.
  server_.on(
      "POST", "/v1/messages", [this](const FakeRequest& request) { return reply(request); },
      "api.anthropic.com");
}

FakeReply StressAiService::reply(const FakeRequest& request) {
  const std::string name = repository_name(request);
  int attempt = 0;
  {
    // The lock covers just the counter; the reply is built afterwards from local values.
    std::lock_guard lock(mu_);
    // A new name starts at 0, and the remainder runs 0, 1, 2, 0, so a later analysis of the same
    // repository meets the whole pattern again. Repository 4 gets 529, 529, a classification, then
    // 529 once more. The count belongs to the name, not to one analysis: two overlapping analyses
    // of one repository would share it.
    attempt = attempts_[name]++ % 3;
  }
  const int n = number_of(name);
  if (stress_analysis_succeeds(n))
    return attempt < 2 ? FakeReply::json(error_body("Overloaded"), 529)
                       : FakeReply::json(messages_reply(answer_object("Titel " + name)));
  // The failing patterns ignore `attempt`: number 3 gets 429 each time, number 5 gets 500.
  return n % 3 == 0 ? FakeReply::json(error_body("Rate limited"), 429)
                    : FakeReply::json(error_body("Internal error"), 500);
}

nlohmann::json many_repos(int repos) {
  // An explicit array keeps the result [] for zero repositories; a default json value would be
  // null.
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < repos; ++i) {
    const std::string owner = "owner" + std::to_string(i % 50), name = "repository-" + std::to_string(i);
    // Pairs that begin with a string become an object. "meta" needs its double braces for that:
    // with single ones the description would turn into an array of two strings.
    list.push_back(
        {{"id", owner + "/" + name},
         {"owner", owner},
         {"name", name},
         {"addedAt", "2026-01-01T00:00:00Z"},
         {"meta", {{"description", "A repository of the benchmark, number " + std::to_string(i)}}}});
  }
  return list;
}

// The page script needs at least three repositories, numbers 0 to 2: its search for an id with N %
// 3 of 1 or 2 goes on until one turns up.
nlohmann::json stress_config(int repos, const std::filesystem::path& backups) {
  return {{"version", 1},
          {"settings",
           {{"backupDir", backups.string()},
            {"autoCheck", false},
            {"checkOnStartup", false},
            {"autoAdopt", false},
            {"aiApiKey", "sk-stress-run"}}},
          {"repos", many_repos(repos)}};
}

// The script steps through the ids by 7919, a prime, so picks spread over the list. With 1000 ids
// in file order the first indices are 0, 919 and 838; pick(1) skips 0 and returns number 919, as
// 919 % 3 is 1. Listeners are registered before the first command, so no run event is missed.
// `started` counts the update_all calls that began a run, and a round waits until `finished`
// catches up; the `started` inside the quiet loop is a separate timestamp. A wait that times out
// does not stop the script, and rejected commands end up in `failed` or `answer`.
std::string stress_page_script(int seconds, int min_rounds) {
  // The raw string substitutes nothing, so both numbers go in front as constants. The script uses
  // await and return at its top level and must therefore run as the body of an async function. It
  // must not contain the sequence that closes the raw string. With 0 seconds and 1 round, the loop
  // runs exactly once.
  return "const SECONDS = " + std::to_string(seconds) + ", MIN_ROUNDS = " + std::to_string(min_rounds) +
         ";\n" +
         R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// One binding for the whole wait: with the collector running all the time, a wait written as
// `for (const until = …; …;) await …` was seen to end early, its condition false and its time not up.
const waitFor = async (done, ms) => {
  const until = Date.now() + ms;
  while (!done()) {
    if (Date.now() >= until) return false;
    await sleep(50);
  }
  return true;
};
const key = (k) => document.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
const row = (id) => document.querySelector(`#list .row[data-id="${id}"]`);
const out = { rounds: 0, runs: 0, events: 0, quiet: [], clicked: 0, drawers: 0, saves: 0, calls: 0, failed: [], timeline: [] };
// When the runs started and ended, as the page saw it, for a failure to tell what it waited for.
const start = Date.now();
const note = (...what) => out.timeline.push([Date.now() - start, ...what, out.events]);
let started = 0;
let finished = 0;
await kestrin.listen('run-finished', () => { finished += 1; note('run-finished'); });
let running = false;
await kestrin.listen('run-state', (s) => {
  if (!!s.running === running) return;
  running = !!s.running;
  note(running ? 'running' : 'run over');
});
const analyzing = new Set();
await kestrin.listen('repo-updated', (r) => { if (r.analyzing) analyzing.add(r.id); else analyzing.delete(r.id); });
for (const name of ['repo-updated', 'repo-progress', 'log', 'run-state', 'snapshot'])
  await kestrin.listen(name, () => { out.events += 1; });
const ids = (await kestrin.invoke('get_snapshot')).repos.map((r) => r.id);
await waitFor(() => row(ids[ids.length - 1]), 120000);
let serial = 0;
const pick = (pattern) => {
  for (;;) {
    const id = ids[(serial++ * 7919) % ids.length];
    if (pattern === undefined || Number(id.slice(id.lastIndexOf('-') + 1)) % 3 === pattern) return id;
  }
};
// Rows far from the view are drawn without their buttons: the row is brought into view first.
const shown = async (id) => {
  row(id)?.scrollIntoView({ block: 'center' });
  await sleep(300);
  return row(id);
};
const asked = (promise) => promise.then(() => { out.calls += 1; }, (e) => { out.failed.push(String(e)); });
const end = Date.now() + SECONDS * 1000;
while (Date.now() < end || out.rounds < MIN_ROUNDS) {
  out.rounds += 1;
  // Long commands one after the other while the page sends nothing else: one analysis that ends with a
  // classification, one that fails. Each is asked for together with the snapshot, whose long answer comes
  // at once, as when the page has just started.
  for (const pattern of [1, 2]) {
    const id = pick(pattern);
    const started = Date.now();
    const [answer] = await Promise.all([
      kestrin.invoke('ai_analyze', { id }).then((info) => 'ok ' + info.title, (e) => String(e)),
      asked(kestrin.invoke('get_snapshot')),
    ]);
    out.quiet.push({ id, ms: Date.now() - started, answer });
  }

  // Then everything at once.
  const begun = await kestrin.invoke('update_all', { checkOnly: false });
  note('update_all', begun);
  if (begun) started += 1;
  for (let k = 0; k < 2; k += 1) {
    const button = (await shown(pick()))?.querySelector('[data-act="ai"]');
    if (button && !button.disabled) { button.click(); out.clicked += 1; }
  }
  const calls = [];
  for (let k = 0; k < 3; k += 1) {
    (await shown(pick()))?.querySelector('.c-title')?.click();
    out.drawers += 1;
    await sleep(400);
    key('Escape');
    calls.push(asked(kestrin.invoke('get_snapshot')), asked(kestrin.invoke('get_logs')));
    await sleep(200);
  }
  document.getElementById('btn-settings').click();
  await sleep(300);
  const toggle = document.querySelector('input[data-key="notifications"]');
  if (toggle) { toggle.click(); out.saves += 1; }
  await sleep(300);
  key('Escape');
  await Promise.all(calls);
  note('answered');
  if (!(await waitFor(() => finished >= started, 180000))) note('no run-finished');
  out.runs = finished;
  // The analyses clicked on rows are done once the core reports none running.
  await waitFor(() => analyzing.size === 0, 180000);
}
const last = await kestrin.invoke('get_snapshot');
out.repos = last.repos.length;
out.classified = last.repos.filter((r) => r.ai && r.ai.title).map((r) => r.id);
return out;
)JS";
}

}  // namespace kestrin::test
