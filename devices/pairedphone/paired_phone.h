// Simulated paired phone, key bag and modal-application launcher of the wrist device.
//
// ScriptedPhone is the paired-device messaging service with a phone behind it: every send is
// recorded with its options and gets an identifier "PQJ-<n>"; refuse_next(n) makes the next
// n sends be refused; the test (the phone) then reports send results and delivers incoming
// messages through the manager it is attached to. DeviceKeyBag reads the lock state from
// /var/keybag/lock_state in the device directory (a number; unreadable counts as locked, 1).
// RecordingLauncher appends each launched identifier to /var/log/modal_launches.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "services/diagnostics/pairtestd.h"

namespace orv::devices::pairedphone {

struct SentMessage {
  orv::yk::Ref<YkDictionaryRef> message;
  pairtestd::SendOptions options;
  std::string identifier;  // empty when refused
};

class ScriptedPhone : public pairtestd::MessagingService {
 public:
  bool send(YkDictionaryRef message, const pairtestd::SendOptions& options, std::string* identifier,
            std::string* error) override;
  void refuse_next(int count);
  std::vector<SentMessage> sent();
  // The phone's side: report a send result, deliver a message.
  void attach(pairtestd::DAPQJMessageManager* manager) { manager_ = manager; }
  void report(const std::string& identifier, bool success, const std::string& error = "");
  void deliver(YkDictionaryRef message, const pairtestd::IncomingContext& context);

 private:
  std::mutex lock_;
  std::vector<SentMessage> sent_;
  int refusals_ = 0;
  int next_ = 1;
  pairtestd::DAPQJMessageManager* manager_ = nullptr;
};

class DeviceKeyBag : public pairtestd::KeyBag {
 public:
  int lock_state() override;
};

class RecordingLauncher : public pairtestd::AppLauncher {
 public:
  bool launch_modal(const std::string& bundle_id) override;
  // The identifiers launched, from the device directory's record.
  static std::vector<std::string> launched();
};

}  // namespace orv::devices::pairedphone
