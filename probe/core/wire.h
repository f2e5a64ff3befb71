// The probe's request codes on the wire, shared by the client library and the simulated probe.
// Bits 12 to 14 select the family and bits 0 to 11 the command; bit 15 is set in every family
// but the ARM7 (0x3000) and META (0x6000) ones. The transport's name table (used in logs only)
// follows this order.
#pragma once

#include <cstdint>

namespace zdwire {

enum : uint16_t {
  // GEN
  kNop = 0x8000,
  kVersion = 0x8001,
  kMode = 0x8002,
  kGetSetTck = 0x8003,
  kSwdReset = 0x8004,
  kLcdCtl = 0x8005,
  kFwUpdate = 0x8006,
  kFpI2c = 0x8007,
  kDiags = 0x8008,
  kDisconnect = 0x8009,
  kFactSerNo = 0x800a,
  kTargetSelect = 0x800b,
  // JTAG
  kTgtStat = 0x9000,
  kSrst = 0x9001,
  kTrst = 0x9002,
  kExplore = 0x9003,
  kChipCnt = 0x9004,
  kTlr = 0x9005,
  kIrScan = 0x9006,
  kSetClr = 0x9007,
  kScan = 0x9008,
  kRti = 0x9009,
  kApExplore = 0x900a,
  kIdle = 0x900b,
  kSpiXact = 0x900c,
  kSrstM = 0x900d,
  kSetDataWord = 0x900e,  // no name: a data word for the chain
  kPzdr = 0x900f,         // no name: ZDjtag_pzdr
  kSdsCycle = 0x9010,     // no name: ZDjtag_sdscycle
  // ARMDAP
  kDpAp = 0xa000,
  kMemAp = 0xa001,
  kJtagAp = 0xa002,
  kMemApApb = 0xa003,
  kLmFlash = 0xa004,
  // ARM7
  kScanDebug = 0x3000,
  kEice = 0x3001,
  // RELAY
  kGetRelay = 0xc000,
  kSetRelay = 0xc001,
  kRelayEnum = 0xc002,
  // META
  kMetaBlk = 0x6000,
  kMetaReg = 0x6001,
  kMetaSetThread = 0x6002,
  // PROBED
  kKickInfo = 0xf000,
  kSleepControl = 0xf001,  // no name
  kProbed2 = 0xf002,       // no name
  kMapRequest = 0xf003,    // no name: a probe map request relayed on a single port
  kPortSelect = 0xf004,    // no name: single-port select
  kPortClose = 0xf005,     // no name: single-port close
};

}  // namespace zdwire
