#include "devices/pairedphone/paired_phone.h"

#include <sys/stat.h>

#include <fstream>

#include "platform/base/sysroot.h"

namespace orv::devices::pairedphone {

bool ScriptedPhone::send(YkDictionaryRef message, const pairtestd::SendOptions& options,
                         std::string* identifier, std::string* error) {
  std::lock_guard<std::mutex> g(lock_);
  SentMessage m{orv::yk::retain(message), options, ""};
  if (refusals_ > 0) {
    --refusals_;
    sent_.push_back(std::move(m));
    *error = "the paired device is not reachable";
    return false;
  }
  m.identifier = "PQJ-" + std::to_string(next_++);
  *identifier = m.identifier;
  sent_.push_back(std::move(m));
  return true;
}

void ScriptedPhone::refuse_next(int count) {
  std::lock_guard<std::mutex> g(lock_);
  refusals_ = count;
}

std::vector<SentMessage> ScriptedPhone::sent() {
  std::lock_guard<std::mutex> g(lock_);
  return sent_;
}

void ScriptedPhone::report(const std::string& identifier, bool success, const std::string& error) {
  if (manager_) manager_->didSend(identifier, success, error);
}

void ScriptedPhone::deliver(YkDictionaryRef message, const pairtestd::IncomingContext& context) {
  if (manager_) manager_->incomingMessage(message, context);
}

int DeviceKeyBag::lock_state() {
  std::ifstream in(orv::path("/var/keybag/lock_state"));
  int state = 1;
  if (!(in >> state)) return 1;
  return state;
}

bool RecordingLauncher::launch_modal(const std::string& bundle_id) {
  mkdir(orv::path("/var").c_str(), 0755);
  mkdir(orv::path("/var/log").c_str(), 0755);
  std::ofstream out(orv::path("/var/log/modal_launches"), std::ios::app);
  out << bundle_id << "\n";
  return static_cast<bool>(out);
}

std::vector<std::string> RecordingLauncher::launched() {
  std::vector<std::string> v;
  std::ifstream in(orv::path("/var/log/modal_launches"));
  for (std::string line; std::getline(in, line);) v.push_back(line);
  return v;
}

}  // namespace orv::devices::pairedphone
