// portauthprobe: the connector authentication diagnostic. It sends an 8-byte challenge to
// the authentication function of the primary connector port's accessory manager with key
// index 0 or 1 and returns the 8-byte answer in base64; the caller compares it.
//
// Inputs (a dictionary): "challenge", a string of at most 12 characters holding base64 that
// decodes (an empty one does not count), and "keyIndex", a number from 0 to 1. Result:
// {"response": base64 of the answer} and a status code: 0 success, -3 the accessory manager
// of port 1 was not found, -4 it could not be opened, -6 the answer could not be encoded,
// -7 the challenge call failed, -900 the run was cancelled. Log lines go to standard error.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/plist/yk.h"
#include "platform/registry/user_client.h"

namespace portauthprobe {

constexpr int kStatusSuccess = 0;
constexpr int kStatusNoService = -3;
constexpr int kStatusOpenFailed = -4;
constexpr int kStatusEncodeFailed = -6;
constexpr int kStatusChallengeFailed = -7;
constexpr int kStatusCancelled = -900;
constexpr int kStatusNoArchiveStatus = -999;  // no archive error, or one without a status
constexpr int kPrimaryPort = 1;
constexpr size_t kChallengeMaxCharacters = 12;

// Strict base64 (standard alphabet, padded to a multiple of 4): false for anything else.
bool base64_decode(const std::string& text, std::vector<uint8_t>* out);
std::string base64_encode(const uint8_t* bytes, size_t length);

struct Inputs {
  std::vector<uint8_t> challenge;
  int32_t keyIndex = 0;
};

// validateAndInitializeParameters: true when both inputs apply.
bool validate_and_initialize_parameters(YkDictionaryRef parameters, Inputs* inputs);

// DASharedTestStatusHelper statusCodeForArchiveError: kStatusNoArchiveStatus (-999) for no
// error (0), codes 1 to 10 give the code minus 2010, anything else kStatusNoArchiveStatus.
int status_code_for_archive_error(bool has_error, int64_t code);

class Controller {
 public:
  void setup_with_inputs(const Inputs& inputs) { inputs_ = inputs; }
  // Runs the test: the status code, and the response text when it succeeded.
  void start();
  void cancel() { cancelled_.store(true); }
  bool finished() const { return finished_; }
  int status_code() const { return status_; }
  const std::string& response() const { return response_; }

  int connect(rg_connect_t* connection);
  int issue_challenge(const std::vector<uint8_t>& challenge, int32_t key_index,
                      std::vector<uint8_t>* answer, uint32_t options, rg_connect_t connection);
  void disconnect(rg_connect_t* connection);
  int base64_encode_data(const std::vector<uint8_t>& data, std::string* result);

 private:
  Inputs inputs_;
  std::atomic<bool> cancelled_{false};
  bool finished_ = false;
  int status_ = 0;
  std::string response_;
};

}  // namespace portauthprobe
