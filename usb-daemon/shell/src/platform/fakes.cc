#include "ivo/platform/fakes.hpp"

namespace ivo::platform {

uid_t FakeConsoleUser::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return uid_;
}

bool FakeConsoleUser::watch(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_ = std::move(changed);
  return true;
}

void FakeConsoleUser::unwatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_ = nullptr;
}

void FakeConsoleUser::set(uid_t uid, bool notify) {
  std::function<void()> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uid_ = uid;
    changed = changed_;
  }
  if (changed && notify) changed();
}

void FakeServiceManager::notifyReady() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++ready_;
}
void FakeServiceManager::notifyReloading() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++reloading_;
}
void FakeServiceManager::notifyStopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stopping_;
}
int FakeServiceManager::ready() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}
int FakeServiceManager::stopping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

bool FakeSleepMonitor::start(std::function<void(bool)> prepare) {
  std::lock_guard<std::mutex> lock(mutex_);
  prepare_ = std::move(prepare);
  return true;
}
void FakeSleepMonitor::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  prepare_ = nullptr;
  held_ = false;
}
void FakeSleepMonitor::hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = true;
}
void FakeSleepMonitor::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  held_ = false;
}
bool FakeSleepMonitor::held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}
void FakeSleepMonitor::sleep() {
  std::function<void(bool)> p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    p = prepare_;
  }
  if (p) p(true);
}
void FakeSleepMonitor::wake() {
  std::function<void(bool)> p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    p = prepare_;
  }
  if (p) p(false);
}

namespace {
std::string fake_join(const std::vector<std::string> &argv) {
  std::string s;
  for (const std::string &a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}
}  // namespace

int FakeJobControl::answer(const std::string &command, std::string *out) {
  if (onRun) onRun(command);
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(command);
  auto it = scripts_.find(command);
  if (it == scripts_.end()) return 0;
  if (out) *out = it->second.output;
  int r = it->second.results.front();
  if (it->second.results.size() > 1) it->second.results.pop_front();
  return r;
}

int FakeJobControl::run(const std::vector<std::string> &argv) { return answer(fake_join(argv), nullptr); }
int FakeJobControl::capture(const std::vector<std::string> &argv, std::string &out) {
  return answer(fake_join(argv), &out);
}
void FakeJobControl::sleepSeconds(int seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  slept_ += seconds;
}
void FakeJobControl::script(const std::string &command, std::deque<int> results, std::string output) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (results.empty()) results.push_back(0);
  scripts_[command] = Script{std::move(results), std::move(output)};
}
std::vector<std::string> FakeJobControl::commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}
int FakeJobControl::slept() {
  std::lock_guard<std::mutex> lock(mutex_);
  return slept_;
}

}  // namespace ivo::platform
