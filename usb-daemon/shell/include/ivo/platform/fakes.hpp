// Fakes of the platform interfaces, for the tests and the simulator.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "ivo/platform/platform.hpp"

namespace ivo::platform {

// A console user set by the caller; set() runs the watch handler.
class FakeConsoleUser final : public ConsoleUser {
 public:
  explicit FakeConsoleUser(uid_t uid = kNoUid) : uid_(uid) {}
  uid_t current() override;
  bool watch(std::function<void()> changed) override;
  void unwatch() override;
  // notify false: no watch handler runs (a test admits peers one by one).
  void set(uid_t uid, bool notify = true);

 private:
  std::mutex mutex_;
  uid_t uid_;
  std::function<void()> changed_;
};

class FakeServiceManager final : public ServiceManager {
 public:
  void notifyReady() override;
  void notifyReloading() override;
  void notifyStopping() override;
  int ready();
  int stopping();

 private:
  std::mutex mutex_;
  int ready_ = 0, reloading_ = 0, stopping_ = 0;
};

// Sleep driven by the caller: sleep() and wake() call the prepare handler.
class FakeSleepMonitor final : public SleepMonitor {
 public:
  bool start(std::function<void(bool)> prepare) override;
  void stop() override;
  void hold() override;
  void release() override;
  void sleep();
  void wake();
  bool held();

 private:
  std::mutex mutex_;
  std::function<void(bool)> prepare_;
  bool held_ = false;
};

// Records every command; answers from a table of scripted results
// (by the command's words joined with blanks; 0 when none is given; a
// queue of results is consumed in order, its last one repeating).
class FakeJobControl final : public JobControl {
 public:
  int run(const std::vector<std::string> &argv) override;
  int capture(const std::vector<std::string> &argv, std::string &out) override;
  void sleepSeconds(int seconds) override;
  void script(const std::string &command, std::deque<int> results, std::string output = {});
  std::vector<std::string> commands();
  int slept();
  // Called before each command runs (a test creates the group, for example).
  std::function<void(const std::string &command)> onRun;

 private:
  struct Script {
    std::deque<int> results;
    std::string output;
  };
  int answer(const std::string &command, std::string *out);
  std::mutex mutex_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> commands_;
  int slept_ = 0;
};

}  // namespace ivo::platform
