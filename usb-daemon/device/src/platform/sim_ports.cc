#include "ivo/platform/sim_ports.hpp"

#include <chrono>
#include <charconv>

#include <unistd.h>

#include "ivo/log.hpp"

namespace ivo::platform {

namespace {

std::string_view simports_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool simports_int(std::string_view s, int &out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && out >= 0;
}

// "1-1.2": bus 1, tiers "1.2".
std::uint32_t locationIDOfPortPath(std::string_view path) {
  auto dash = path.find('-');
  int bus = 0;
  if (dash == std::string_view::npos || !simports_int(path.substr(0, dash), bus) || bus == 0) return 0;
  return locationIDFromSysfs(static_cast<std::uint32_t>(bus), path.substr(dash + 1)).value_or(0);
}

}  // namespace

std::unique_ptr<SimDeviceTimeline> SimDeviceTimeline::fromScript(std::string_view script, std::string *error) {
  std::unique_ptr<SimDeviceTimeline> t(new SimDeviceTimeline);
  std::string err;
  int lineNo = 0, blockLine = 0;
  std::string blockPath, block;
  int blockPorts = 0;
  bool inBlock = false;
  while (!script.empty() && err.empty()) {
    ++lineNo;
    auto nl = script.find('\n');
    std::string_view raw = script.substr(0, nl);
    script = nl == std::string_view::npos ? std::string_view() : script.substr(nl + 1);
    std::string_view line = simports_trim(raw.substr(0, raw.find('#') == std::string_view::npos || inBlock
                                                             ? raw.size()
                                                             : raw.find('#')));
    if (inBlock) {
      if (line == "end") {
        inBlock = false;
        std::string devErr;
        auto dev = SimUsbDevice::fromScript(block, &devErr);
        if (!dev) {
          err = "device " + blockPath + " (from line " + std::to_string(blockLine) + "): " + devErr;
          break;
        }
        std::shared_ptr<SimUsbDevice> shared(std::move(dev));
        shared->setLocationID(locationIDOfPortPath(blockPath));
        t->defined_[blockPath] = {shared, blockPorts};
        t->steps_.push_back({Step::Plug, blockPath, 0});
      } else {
        block.append(raw).push_back('\n');
      }
      continue;
    }
    if (line.empty()) continue;
    auto sp = line.find(' ');
    std::string_view word = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : simports_trim(line.substr(sp + 1));
    if (word == "device") {
      auto sp2 = rest.find(' ');
      blockPath = std::string(rest.substr(0, sp2));
      blockPorts = 0;
      std::string_view opt = sp2 == std::string_view::npos ? std::string_view() : simports_trim(rest.substr(sp2 + 1));
      if (!opt.empty()) {
        if (opt.rfind("ports=", 0) != 0 || !simports_int(opt.substr(6), blockPorts)) {
          err = "bad option '" + std::string(opt) + "'";
          break;
        }
      }
      if (locationIDOfPortPath(blockPath) == 0) {
        err = "bad port path '" + blockPath + "'";
        break;
      }
      if (t->defined_.count(blockPath)) {
        err = "port " + blockPath + " defined twice";
        break;
      }
      inBlock = true;
      blockLine = lineNo;
      block.clear();
    } else if (word == "wait") {
      int ms = 0;
      if (!simports_int(rest, ms)) err = "bad wait '" + std::string(rest) + "'";
      else t->steps_.push_back({Step::Wait, {}, ms});
    } else if (word == "await") {
      if (rest.empty()) err = "await needs a file";
      else t->steps_.push_back({Step::Await, std::string(rest), 0});
    } else if (word == "plug" || word == "unplug") {
      std::string path(rest);
      if (!t->defined_.count(path)) err = "no device defined at '" + path + "'";
      else t->steps_.push_back({word == "plug" ? Step::Plug : Step::Unplug, path, 0});
    } else {
      err = "unknown statement '" + std::string(word) + "'";
    }
  }
  if (err.empty() && inBlock) err = "device " + blockPath + " has no 'end'";
  if (!err.empty()) {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + err;
    return nullptr;
  }
  return t;
}

SimDeviceTimeline::~SimDeviceTimeline() { stop(); }

std::shared_ptr<SimUsbDevice> SimDeviceTimeline::device(const std::string &portPath) const {
  auto it = defined_.find(portPath);
  return it == defined_.end() ? nullptr : it->second.device;
}

PortEvent SimDeviceTimeline::eventFor(const std::string &path, bool attach) {
  PortEvent e;
  e.attach = attach;
  e.portPath = path;
  e.locationID = locationIDOfPortPath(path);
  if (attach) {
    const Defined &d = defined_.at(path);
    e.info = pnpInfoFromDevice(*d.device, e.locationID);
    if (d.ports > 0) e.info.numPorts = d.ports;
  }
  return e;
}

bool SimDeviceTimeline::start(BatchHandler handler) {
  handler_ = std::move(handler);
  std::vector<PortEvent> first;
  std::size_t i = 0;
  for (; i < steps_.size() && steps_[i].kind != Step::Wait && steps_[i].kind != Step::Await; ++i) {
    const Step &s = steps_[i];
    if (s.kind == Step::Plug) {
      bus_->plug(s.path, defined_.at(s.path).device);
      first.push_back(eventFor(s.path, true));
    } else {
      bus_->remove(s.path);
      first.push_back(eventFor(s.path, false));
    }
  }
  handler_(std::move(first));
  if (i < steps_.size()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = false;
      running_ = true;
    }
    queue_ = std::make_unique<SerialQueue>("sim-ports");
    queue_->async([this, i] { run(i); });
  }
  return true;
}

void SimDeviceTimeline::run(std::size_t from) {
  for (std::size_t i = from; i < steps_.size(); ++i) {
    const Step &s = steps_[i];
    std::unique_lock lock(mutex_);
    if (stopping_) break;
    if (s.kind == Step::Wait) {
      cv_.wait_for(lock, std::chrono::milliseconds(s.ms), [this] { return stopping_; });
      continue;
    }
    if (s.kind == Step::Await) {
      while (!stopping_ && ::access(s.path.c_str(), F_OK) != 0)
        cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
      continue;
    }
    lock.unlock();
    if (s.kind == Step::Plug) {
      defined_.at(s.path).device->replug();
      bus_->plug(s.path, defined_.at(s.path).device);
    } else {
      bus_->remove(s.path);
      defined_.at(s.path).device->unplug();
    }
    handler_({eventFor(s.path, s.kind == Step::Plug)});
  }
  std::lock_guard lock(mutex_);
  running_ = false;
  cv_.notify_all();
}

void SimDeviceTimeline::stop() {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !running_; });
  }
  queue_.reset();
}

}  // namespace ivo::platform
