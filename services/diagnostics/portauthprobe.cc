#include "services/diagnostics/portauthprobe.h"

#include <stdio.h>
#include <string.h>

#include "platform/registry/registry.h"
#include "services/diagnostics/accessory_methods.h"

namespace portauthprobe {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  const char* p = c ? strchr(kAlphabet, c) : nullptr;
  return p ? static_cast<int>(p - kAlphabet) : -1;
}

YkTypeRef get(YkDictionaryRef d, const char* key) {
  YkStringRef k = YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8);
  const void* v = k ? YkDictionaryGetValue(d, k) : nullptr;
  YkRelease(k);
  return v;
}

}  // namespace

bool base64_decode(const std::string& text, std::vector<uint8_t>* out) {
  out->clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad) return false;  // data after padding
      v[k] = value_of(c);
      if (v[k] < 0) return false;
    }
    const uint32_t n =
        uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out->push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out->push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(n));
  }
  return true;
}

std::string base64_encode(const uint8_t* bytes, size_t length) {
  std::string s;
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t n = uint32_t(bytes[i]) << 16 |
                       (i + 1 < length ? uint32_t(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < length ? uint32_t(bytes[i + 2]) : 0);
    s += kAlphabet[n >> 18 & 63];
    s += kAlphabet[n >> 12 & 63];
    s += i + 1 < length ? kAlphabet[n >> 6 & 63] : '=';
    s += i + 2 < length ? kAlphabet[n & 63] : '=';
  }
  return s;
}

bool validate_and_initialize_parameters(YkDictionaryRef parameters, Inputs* inputs) {
  if (!parameters || YkGetTypeID(parameters) != YkDictionaryGetTypeID()) return false;
  const void* ch = get(parameters, "challenge");
  const void* key = get(parameters, "keyIndex");
  if (!ch || YkGetTypeID(ch) != YkStringGetTypeID() || !key ||
      YkGetTypeID(key) != YkNumberGetTypeID())
    return false;
  char buf[kChallengeMaxCharacters + 2];
  if (YkStringGetLength(static_cast<YkStringRef>(ch)) >
          static_cast<YkIndex>(kChallengeMaxCharacters) ||
      !YkStringGetCString(static_cast<YkStringRef>(ch), buf, sizeof buf, kYkStringEncodingUTF8))
    return false;
  std::vector<uint8_t> challenge;
  if (!base64_decode(buf, &challenge) || challenge.empty()) return false;
  int64_t index = -1;
  if (!YkNumberGetValue(static_cast<YkNumberRef>(key), kYkNumberSInt64Type, &index) || index < 0 ||
      index > 1)
    return false;
  inputs->challenge = challenge;
  inputs->keyIndex = static_cast<int32_t>(index);
  return true;
}

int status_code_for_archive_error(bool has_error, int64_t code) {
  if (!has_error) return kStatusNoArchiveStatus;
  if (code >= 1 && code <= 10) return static_cast<int>(code - 2010);
  return kStatusNoArchiveStatus;
}

int Controller::connect(rg_connect_t* connection) {
  *connection = nullptr;
  rg_port_t port = 0;
  RgMasterPort(0, &port);
  YkMutableDictionaryRef m = RgServiceMatching("RgAccessoryManager");
  YkMutableDictionaryRef props = YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
  YkStringRef pk = YkStringCreateWithCString(nullptr, "PortNumber", kYkStringEncodingUTF8);
  YkStringRef mk = YkStringCreateWithCString(nullptr, "RgPropertyMatch", kYkStringEncodingUTF8);
  int32_t p = kPrimaryPort;
  YkNumberRef pv = YkNumberCreate(nullptr, kYkNumberSInt32Type, &p);
  if (m && props && pk && mk && pv) {
    YkDictionarySetValue(props, pk, pv);
    YkDictionarySetValue(m, mk, props);
  }
  YkRelease(pv);
  YkRelease(mk);
  YkRelease(pk);
  YkRelease(props);
  rg_service_t service = RgServiceGetMatchingService(port, m);
  if (service == Rg_OBJECT_NULL) {
    fprintf(stderr, "could not find RgAccessoryManager service for port %d\n", kPrimaryPort);
    return kStatusNoService;
  }
  const rg_return_t rc = RgServiceOpen(service, RgTaskSelf(), 0, connection);
  RgObjectRelease(service);
  if (rc != 0) {
    *connection = nullptr;
    fprintf(stderr, "could not open RgAccessoryManager service: %s\n", RgReturnString(rc));
    return kStatusOpenFailed;
  }
  return kStatusSuccess;
}

int Controller::issue_challenge(const std::vector<uint8_t>& challenge, int32_t key_index,
                                std::vector<uint8_t>* answer, uint32_t options,
                                rg_connect_t connection) {
  uint8_t sent[8] = {0};
  memcpy(sent, challenge.data(), challenge.size() < 8 ? challenge.size() : 8);
  const uint64_t scalar = static_cast<uint64_t>(static_cast<uint32_t>(key_index));
  uint8_t reply[16] = {0};
  size_t reply_size = sizeof reply;
  const rg_return_t rc =
      RgConnectCallMethod(connection, kAccessoryAuthChallengeSelector, &scalar, 1, sent,
                          sizeof sent, nullptr, nullptr, reply, &reply_size);
  if (rc != 0 || reply_size < sizeof reply) {
    fprintf(stderr, "Challenge encountered an error: %s\n",
            RgReturnString(rc ? rc : kRgReturnError));
    return kStatusChallengeFailed;
  }
  answer->clear();
  if (options & 1) answer->insert(answer->end(), reply, reply + 8);
  if (options & 2) answer->insert(answer->end(), reply + 8, reply + 16);
  return kStatusSuccess;
}

void Controller::disconnect(rg_connect_t* connection) {
  if (*connection) RgServiceClose(*connection);
  *connection = nullptr;
}

int Controller::base64_encode_data(const std::vector<uint8_t>& data, std::string* result) {
  *result = base64_encode(data.data(), data.size());
  return result->empty() && !data.empty() ? kStatusEncodeFailed : kStatusSuccess;
}

void Controller::start() {
  rg_connect_t connection = nullptr;
  int status = cancelled_.load() ? kStatusCancelled : connect(&connection);
  std::vector<uint8_t> answer;
  int challenge_status = kStatusChallengeFailed;
  if (status == kStatusSuccess) {
    if (!cancelled_.load())
      challenge_status =
          issue_challenge(inputs_.challenge, inputs_.keyIndex, &answer, 1, connection);
    disconnect(&connection);
    status = challenge_status;
  }
  if (challenge_status == kStatusSuccess && !cancelled_.load()) {
    status = base64_encode_data(answer, &response_);
  } else if (cancelled_.load()) {
    status = kStatusCancelled;
    response_.clear();
  }
  status_ = status;
  finished_ = true;
}

}  // namespace portauthprobe
