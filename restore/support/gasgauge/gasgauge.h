// The battery gas-gauge library: access to the gauge through its driver's user client
// ("TavixHDQGasGaugeControl"), the gauge's commands and data, and the battery monitor
// thread that publishes the readings on the built-in power source.
//
// Every name here is exported with C linkage (the daemon exports the whole library to the
// updater libraries it loads). The library takes no locks; a handle is used by one thread at
// a time. Results: 0 or a positive count on success, negative numbers on failure: -1 generic
// or a failed request, else one of the gasgauge_result codes below.
// Logging: dolog writes to standard error (level 6 never; nothing while the log-suppression
// counter is non-zero); asllog sends to the system log as "com.tavix.TavixHDQGasGauge".
//
// Settings of the device (preferences domain "com.tavix.gasgauge", the file
// "/preferences.plist" of the device directory: {domain: {key: value}}):
//   "UnsealKey" [word, word]: the gauge's unseal key. None is compiled in: without it
//   gaugeDisconnect fails with -1 before it sends anything.
//   The monitor's keys: "UpdateSampleConfig", "CriticalBattery", "RestrictedMode", "UserMode",
//   "CriticalFlagDelay", "DebugPolling", "RestricLogCounter", "ResetEnabled".
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/plist/yk.h"
#include "platform/registry/registry.h"

#ifdef __cplusplus
extern "C" {
#endif

// Failure results beside -1 (generic or a failed request).
enum gasgauge_result {
  kGasGaugeBadArgument = -2,       // bad arguments, or the driver's not-attached status
                                   // (0xE00002D9) where stated
  kGasGaugeNotConnected = -3,      // handle not connected
  kGasGaugeReadAhead = -4,         // read index ahead of the producer
  kGasGaugeSerialUnreadable = -5,  // serial block unreadable ("000000")
  kGasGaugeNoDisconnect = -14,     // disconnect without effect
  kGasGaugeNoDevice = -19,         // device could not be opened
  kGasGaugeNoConfiguration = -22,  // configuration unreadable
  kGasGaugeProtectorClosed = -36,  // the protector never opened
};

#define kGasGaugeServiceClass "TavixHDQGasGaugeControl"
#define kGasGaugeDevicePath "/dev/cu.gas-gauge"

typedef struct {
  uint32_t connection;
  uint32_t logCapacity;
  void* dataLog;
  uint32_t readIndex;
} gasgauge_handle_t;

#pragma pack(push, 1)
typedef struct {
  uint32_t serialBlock;           // 0; 0 means block 2
  uint32_t chargeTableBlock;      // 4
  uint32_t chargeLowNibble[16];   // 8
  uint32_t chargeHighNibble[16];  // 72
  uint8_t reserved136[4];
  uint16_t restrictedMask;            // 140
  uint16_t criticalMask;              // 142
  uint16_t criticalFlagDelay;         // 144
  uint32_t criticalFlagDelayVoltage;  // 146
  uint32_t updateSampleConfig;        // 150
  uint32_t batteryInterrupts;         // 154
  uint32_t dataLogCapacity;           // 158
  uint8_t passedChargeThreshold;      // 162
  uint8_t reserved163[3];
  uint32_t dynamicKTZ;           // 166
  uint32_t maxVoltageCount;      // 170
  uint32_t maxVoltageTable[16];  // 174
  uint32_t supportsDisconnect;   // 238
  uint32_t shutdownRecords;      // 242
  uint8_t reserved246[4];
} gauge_device_config_t;

typedef struct {
  int32_t current;
  uint32_t seconds;
  uint32_t microseconds;
} gauge_current_sample_t;

typedef struct {
  uint8_t supported;
  uint8_t reserved1[3];
  int32_t clients;
  uint32_t counter8;
  uint32_t counter12;
  uint32_t producerIndex;
  uint32_t failedPublications;
  gauge_current_sample_t ring[];
} gauge_data_log_t;

typedef struct {
  int16_t temperature;
  int16_t presentDOD;
  int16_t maxRa08;
  uint16_t nominalChargeCapacity;
  uint16_t prevNominalChargeCapacity;
  int16_t fullChargeCapacity;
  int16_t prevFullChargeCapacity;
  int16_t remainingCapacity;
  int16_t prevRemainingCapacity;
  uint16_t cycleCount;
  int16_t maxDischargeCurrent;
  uint8_t timeAbove95Perc;
  int16_t voltage;
  int16_t prevVoltage;
  int16_t averageCurrent;
  int16_t prevAverageCurrent;
  uint8_t cycleCntLastQmax;
  uint16_t resScale;
  int16_t Qstart;
  int16_t passedCharge;
  uint16_t DOD0;
  uint64_t timestamp;
  float uiSOC;
} gauge_shutdown_record_t;

typedef struct {
  uint8_t bytes[40];
} gauge_shutdown_dlog_t;

typedef struct {
  uint32_t timeSinceAwake;
  uint8_t reserved4[4];
  uint8_t raTable[32];
  uint16_t RSS;
  uint8_t reserved42[6];
} gauge_shutdown_record2_t;
#pragma pack(pop)

struct gauge_register_desc;
typedef int (*gauge_register_reader_t)(void* value, const struct gauge_register_desc* row,
                                       int device);
typedef struct gauge_register_desc {
  uint32_t reg;
  int32_t kind;          // 0 s16, 1 u16, 2 8-bit, 10 control subcommand, 100 custom, -1 end
  const char* names[6];  // any, >0x118, >=0x132, >=0x313, >0x500, >=0x600
  void* value;
  gauge_register_reader_t reader;
  const char* nameOverride;
} gauge_register_desc_t;

// Device access.
uint32_t ggctl_connect(rg_service_t* service);
void ggctl_disconnect(uint32_t connection);
int ggctl_reset(uint32_t connection, int value);
int ggctl_get_hdq_state(uint32_t connection);
int ggctl_get_device_configuration(uint32_t connection, gauge_device_config_t* config);
int ggctl_enable_currentlog(uint32_t connection, int enable);
int ggctl_map_currentlog(uint32_t connection, uint64_t* address);
int ggctl_open_device(uint32_t connection, int mode, int check);
int uart_open_device(uint32_t connection, int mode, int check);
void ggctl_close_device(uint32_t connection, int device);
void uart_close_device(uint32_t connection, int device);
int ggctl_hdqBreak(int device);
int hdqBreak(int device);
int ggctl_hdqRead8(int device, int reg);
int hdqRead8(int device, int reg);
int ggctl_hdqRead16(int device, int reg);
int hdqRead16(int device, int reg);
int ggctl_hdqWrite8(int device, int reg, uint8_t value);
int hdqWrite8(int device, int reg, uint8_t value);
int ggctl_controlRead16(int device, int subcommand);
int controlRead16(int device, int subcommand);
int ggctl_controlWrite16(int device, uint16_t word1, uint16_t word2);
int controlWrite16(int device, uint16_t word1, uint16_t word2);
int controlOp16(int device, int subcommand);
int ggctl_readBlock(int device, int cls, int block, uint8_t* buffer, uint8_t* status);
int readBlock(int device, int cls, int block, uint8_t* buffer, uint8_t* status);
int ggctl_writeBlock(int device, int cls, int block, const uint8_t* buffer);
int writeBlock(int device, int cls, int block, const uint8_t* buffer);
int ggctl_drainDataLog(int device, void* data_log);
int drainDataLog(int device, void* data_log);
int ggctl_gaugeInterrupts(int device, int enable);
int gaugeEnableInterrupts(int device);
int gaugeDisableInterrupts(int device);
int ggctl_logShutdownReason(uint32_t connection, gauge_shutdown_record_t* record, int read);
int ggctl_logShutdownDLog(uint32_t connection, gauge_shutdown_dlog_t* record, int flag);
int ggctl_logShutdownReason2(uint32_t connection, gauge_shutdown_record2_t* record, int read);
int hdqReadS8(int device, int reg, int8_t* out);
int hdqReadU8(int device, int reg, uint8_t* out);
int hdqReadS16(int device, int reg, int16_t* out);
int hdqReadU16(int device, int reg, uint16_t* out);
int controlReadS16(int device, int subcommand, int16_t* out);
int controlReadU16(int device, int subcommand, uint16_t* out);

// Handles.
gasgauge_handle_t* gasgauge_open(void);
void gasgauge_close(gasgauge_handle_t* handle);
int gasgauge_info(gasgauge_handle_t* handle, uint32_t* producer, uint32_t* read_index,
                  uint32_t* capacity);
int gasgauge_currentlog_start(gasgauge_handle_t* handle);
int gasgauge_currentlog_start_collection(gasgauge_handle_t* handle, int flags);
int gasgauge_currentlog_start__(gasgauge_handle_t* handle, int force, int flags);
int gasgauge_currentlog_stop(gasgauge_handle_t* handle);
int gasgauge_currentlog_entries(gasgauge_handle_t* handle, gauge_current_sample_t* entries,
                                int* count, int flags);
int gasgauge_currentlog_get_entries(gasgauge_handle_t* handle, gauge_current_sample_t* entries,
                                    int* count);
int gasgauge_currentlog_interval(gasgauge_handle_t* handle);
int gasgauge_currentlog_sleepinterval(gasgauge_handle_t* handle);
int gasgauge_sn(gasgauge_handle_t* handle, char* destination, size_t length);
int gasgauge_disconnect(gasgauge_handle_t* handle);
typedef int (*gasgauge_swupdate_log_t)(const char* text);
int gasgauge_swupdate(void);
int gasgauge_swupdate_log(gasgauge_swupdate_log_t callback);
int gasgauge_watch(void);
int swupdate_checkpoint(int value);
int okToLoad(void);
void dolog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void asllog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Gauge commands and data.
int bq_sealed(int device);
int bq_sleep_mode(int device, int enable, int force);
int bq_write_dfchecksum(int device, uint16_t checksum);
int bq_vlow_enable(int device, int enable);
int gaugeDisconnect(int device);
int getFWVersion(int device, uint16_t* version);
const char* registerName(const gauge_register_desc_t* row, uint16_t version);
int readRegister(void* value, const gauge_register_desc_t* row, int device);
int readRegisterTable(gauge_register_desc_t* table, int count, int device);
int readLifetimeData(void* out, const gauge_register_desc_t* row, int device);
int readRaTableData(void* out, const gauge_register_desc_t* row, int device);
int readIMAXAndSOCSmoothData(void* out, const gauge_register_desc_t* row, int device);
int readRemainingCapacity(void* out, const gauge_register_desc_t* row, int device);
int readFullAvailableCapacity(void* out, const gauge_register_desc_t* row, int device);
YkDictionaryRef readShutdownReasonData(uint32_t connection);
YkDictionaryRef createShutdownReasonDictionary(const gauge_shutdown_record_t* record,
                                               const gauge_shutdown_record2_t* record2,
                                               uint32_t connection);
void writeBatteryDiagnosticData(uint32_t connection);
void dumpBuffer(const uint8_t* bytes, int length);

// The battery monitor.
int startUpdateThread(void* argument);
int gasgauge_start_update_thread(void);
int batteryThread(void* argument);
void* updateThread(void* argument);
void interestCallback(void* record, rg_service_t service, uint32_t message_type, void* argument);
void updateThermalCoolDownState(rg_service_t service, int on);
void statsAndLogs(rg_service_t service, int with_log);
void debugLog(rg_service_t service, int value);
int64_t getUpSeconds(void);
uint32_t absMaxVoltageForCycleCount(void);
YkStringRef createStringFromField(const uint8_t* bytes, size_t maximum);

#ifdef __cplusplus
}

// Internal to the library (not exported under a specified name).
namespace orv::gasgauge {
// The log-suppression counter shared by dolog and the monitor.
extern uint32_t g_log_suppression;
// Forgets the cached firmware version (tests).
void reset_firmware_cache();
// The connection objects behind the 32-bit numbers.
void* connection_object(uint32_t connection);
// The unseal key setting; false when none is configured.
bool unseal_key(uint16_t* word1, uint16_t* word2);
// A preference of "com.tavix.gasgauge" (a new reference or null).
YkTypeRef copy_preference(const char* key);
}  // namespace orv::gasgauge
#endif
