// A simulated debug probe: the probe's side of the command packets, the probe map server's
// text protocol, the single-port probe daemon and the Ethernet port, over sockets on
// 127.0.0.1, or in-process through a registry user client (the kernel path).
//
// A Probe holds the probe's state (version record, relays, display, reset lines, clock,
// mode) and the target behind it: a chain of chips, each with a DP (IDCODE, CTRL/STAT with
// power-up acknowledges that arrive after a number of reads, ABORT, sticky error bit) and
// APs (AHB, APB, AXI memory APs with CSW size, increment within 1 KB and byte lanes over a
// sparse memory bus; JTAG-APs with ports), EEPROMs at I2C addresses 0x54-0x57 and meta
// targets. Probe::handle answers one request packet with the bytes to send back; faults
// queued with Probe::inject change how the next matching request is answered.
//
// Responses the model defines where the probe is free to: APEXPLORE answers a word
// (chips << 4) and their 16-byte records; SCAN, SPIXACT and SETCLR capture the bits shifted
// in (SETCLR: set bits OR'ed, clear bits removed); the version record's bytes 20-21 carry
// the scan limit in bits. A request whose payload exceeds the maximum payload plus the
// 20-byte DAP header is refused with INVPARM. Thread-safe (one lock per probe).
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace probesim {

enum class FaultKind {
  kWrongId,       // answer with another request number, then the real answer
  kSplit,         // send the answer in 3-byte pieces
  kOversize,      // answer with a payload larger than asked
  kUnannounced,   // header says no payload, bytes follow
  kCloseMidRead,  // send half the header, then close the connection
  kSilence,       // never answer
  kKick,          // set the kick-request bit in the answer
  kStatus,        // answer with the given status word
  kDapStatus,     // DAP response status byte (0xff, 0xfe, 0xfd)
  kI2cStatus,     // I2C status byte (252..255)
  kZeroWords,     // a memory read answers 0 words
};

struct Fault {
  FaultKind kind;
  uint16_t code = 0;  // request code it applies to; 0 = any
  uint32_t value = 0;
  int count = 1;  // how many matching requests it applies to
};

struct Component {
  uint64_t base = 0;
  uint32_t cidr1_class = 0;  // 1 ROM table, 9 debug, 14 generic IP, 15 PrimeCell
  uint32_t pid = 0;          // 24-bit peripheral ID
  uint32_t devtype = 0x15;
  uint32_t dbgid = 0x00050000;
  uint32_t cpuid = 0;
  std::vector<uint32_t> entries;  // ROM table entries (offset | 1), written from 0
  bool powered_down = false;
};

struct ApModel {
  uint32_t select = 0;
  uint32_t idr = 0;
  uint32_t csw = 0x40;  // device enabled
  uint32_t tar = 0;
  uint32_t base = 0xffffffff;
  uint32_t cfg = 0;
  bool enabled = true;
  // JTAG-AP ports: chips behind each of 8 ports.
  std::vector<uint32_t> port_idcodes[8];
  uint32_t portsel = 0;
};

// A Cortex-M core behind the chip's memory APs: the debug registers of the System Control
// Space (DHCSR with its key and sticky S_RESET_ST, DFSR write-1-to-clear, DEMCR, DCRSR/DCRDR,
// AIRCR reset, CPACR on FPU parts), the breakpoint unit (version 1 or 2), the DWT and a
// Thumb stepper. The stepper knows BKPT, B.W to itself (the core spins there), BLX r3, NOP
// and the 16-bit LDR/STR with immediate offset (which the DWT comparators watch); any other
// instruction halts the core with DFSR HALTED. A run executes at most run_budget
// instructions at once, then the core stays running where it is.
struct CortexM {
  bool present = false;
  uint32_t cpuid = 0x410FC241;  // M4 r0p1
  bool fpu = true;              // CPACR bits 23:20 stick
  uint32_t fpb_rev = 0;         // FP_CTRL bits 31:28 (0: version 1)
  uint32_t fpb_code = 6;        // code comparators
  uint32_t fpb_lit = 2;         // literal comparators
  uint32_t dwt_num = 4;
  int run_budget = 10000;
  // Cache registers (M7): CLIDR and the CCSIDR of each CSSELR value 0 (L1-D), 1 (L1-I),
  // 2 (L2); writes to the maintenance registers 0xF50-0xF74 are counted per offset.
  uint32_t clidr = 0;
  uint32_t ccsidr[3] = {};
  uint32_t csselr = 0;
  std::map<uint32_t, uint32_t> cache_ops;
  // State.
  uint32_t dhcsr = 0;  // control bits 5:0
  bool halted = false;
  bool reset_st = false;    // sticky S_RESET_ST, cleared by a DHCSR read
  bool reset_hold = false;  // held in reset: S_RESET_ST reads set every time
  bool spinning = false;    // running on B.W to itself (or out of budget)
  uint32_t dfsr = 0, demcr = 0, dcrdr = 0, cpacr = 0;
  uint32_t regs[128] = {};  // DCRSR selectors
  uint32_t fp_ctrl = 0;
  uint32_t fp_comp[16] = {};
  uint32_t dwt_comp[16] = {}, dwt_mask[16] = {}, dwt_func[16] = {};
  uint64_t retired = 0;
  uint64_t dcrsr_writes = 0;
};

// An ARMv7-A/R core behind the chip's APB-AP: the memory-mapped debug registers at base
// (DSCR, DRCR, ITR, DTRRX/DTRTX with the non-blocking, stall and fast DTR modes, breakpoint
// and watchpoint register pairs, PRSR/PRCR, the software lock and the OS lock, DSCCR and the
// identification registers MPIDR, ID_PFR1, ID_MMFR0). In debug state the core executes the
// instructions written to ITR: coprocessor moves (p14 DTR and DSCR, p15 system registers,
// 64-bit moves and VFP double moves), MRS/MSR of CPSR and SPSR, MOV between registers,
// immediate-offset word, half-word and byte loads and stores and LDC/STC of the DTR. A data
// access inside the abort window sets the sticky synchronous abort flag; while it is set,
// instructions are not issued. Running, it executes ARM instructions (NOP, MOV, ADD
// immediate, B, LDR/STR, BKPT) until a breakpoint, watchpoint or BKPT halts it, a branch to
// itself leaves it spinning, or run_budget instructions have run; in Thumb state it runs no
// further than a BKPT at the PC (a software breakpoint stop; anything else halts it).
struct ArmV7AR {
  bool present = false;
  uint64_t base = 0x80010000;  // debug registers on the APB bus
  uint32_t didr = 0x15141000;  // 2 watchpoints, 6 breakpoints, v7 extended
  uint32_t pid = 0x4BBC09;
  uint32_t mpidr = 0x80000000, pfr1 = 0x00001011, mmfr0 = 0x00100103;
  uint32_t abort_lo = 0xF0000000, abort_hi = 0xFFFFFFFF;  // data accesses here abort
  // Address translation while SCTLR.M is set: pa = va + xlat_delta; the abort window faults.
  uint32_t xlat_delta = 0;
  int run_budget = 10000;
  // Power and locks.
  bool powered = true, reset_hold = false, sticky_reset = false, sticky_pd = false;
  bool sw_locked = false, os_locked = false, double_lock = false;
  int unlock_polls = 0;  // LSR reads after the unlock key before the lock clears
  uint32_t prcr = 0, dsccr = 0;
  // Debug state.
  bool halted = false, spinning = true;
  uint32_t moe = 0;
  uint32_t dscr_ctrl = 0;  // externally writable DSCR bits
  bool sdabort = false, adabort = false, und = false;
  bool rxfull = false, txfull = false;
  uint32_t dtrrx = 0, dtrtx = 0, itr_last = 0;
  std::vector<uint32_t> dcc_out;  // words the running program sends through DTRTX
  // Core registers: usr[16] (USR/SYS/other modes), FIQ r8-r14, r13-r14 of SVC, ABT, UND,
  // IRQ; SPSR per set (1 SVC, 2 ABT, 3 UND, 4 IRQ, 5 FIQ).
  uint32_t usr[16] = {}, fiq[7] = {}, bank[4][2] = {}, spsr[6] = {};
  uint32_t cpsr = 0x1D3;  // SVC, A, I, F masked
  uint64_t d[32] = {};
  std::map<uint32_t, uint32_t> cp15;     // key: opc1 << 12 | CRn << 8 | CRm << 4 | opc2
  std::map<uint32_t, uint64_t> cp15_64;  // key: opc1 << 4 | CRm
  uint32_t bvr[16] = {}, bcr[16] = {}, wvr[16] = {}, wcr[16] = {};
  uint64_t executed = 0, itr_writes = 0;
  // Each instruction word executed in debug state, with the times it ran and the times it
  // was undefined (bounded to 4096 distinct words).
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> itr_words;
};

// An ARM11 debug TAP (instruction register 5 bits) in front of an ARM core whose state,
// debug-state execution and ARM-state runner are the ARMv7-A/R model's (a32, which then has
// no memory-mapped registers: a32.present stays false). Instructions: EXTEST 0x00, SCAN_N
// 0x02 (a 5-bit chain number register), RESTART 0x04 and HALT 0x08 (acting when the TAP
// passes through Run-Test/Idle), INTEST 0x0C, ITRSEL 0x1D (chain 4), IDCODE 0x1E, BYPASS
// 0x1F. Chains, in shift order (first bit shifted = bit 0): 0 DIDR (40 bits: DIDR, then the
// implementor byte), 1 DSCR (32 bits: INTEST reads, and a read clears the sticky abort
// flags; EXTEST writes the control bits 12-15), 4 ITR (33 bits: instruction, then
// InstCompl; the instruction runs at the next pass through Run-Test/Idle when the core is
// halted with DSCR bit 13 set), 5 DTR (34 bits: data, then Ready/Valid, then nRetry; INTEST
// reads wDTR and empties it when it was valid, EXTEST writes rDTR when it was empty). DSCR:
// bit 0 halted, 1 restarted (cleared by a restart request, set once the core has left
// debug state), 5:2 method of entry, 6 and 7 sticky aborts, 24 set while no
// ITR instruction waits, 29 wDTRfull, 30 rDTRfull. A scan request without data bytes only
// captures. dtr_stalls chain-5 captures report not ready before the real state shows.
struct Arm11Tap {
  bool present = false;
  uint8_t implementor = 0x41;
  unsigned ir = 0x1E;
  unsigned chain = 0;
  uint32_t itr = 0;
  bool itr_pending = false;
  bool restarted = true;  // DSCR bit 1
  int dtr_stalls = 0;
  uint64_t dtr_scans = 0, rti = 0, ir_scans = 0;
};

// An ARMv8-A core behind the chip's APB-AP: the external debug registers at base (EDSCR,
// EDITR, DBGDTRRX/TX with memory access mode, EDRCR, EDECR, EDPRCR/EDPRSR with the OS lock
// and double lock, breakpoint and watchpoint register pairs, EDPFR, EDDFR, MIDR) and the
// cross-trigger interface 64 KiB above them. CTI pulses act only while CTICONTROL.GLBEN is
// set; the model routes an application pulse to the debug request when CTIOUTEN0 bit 0 is
// set and to the restart request when bit 1 is set; a debug request stays raised until
// CTIINTACK acknowledges it (a restart while it is raised halts the core again at once).
// In debug state the core executes the instructions written to EDITR (MSR/MRS of the
// debug transfer and system registers, the AT, DC and IC system instructions, FMOV
// between general and SIMD registers, ADD immediate, post-indexed loads and stores, DCPS,
// DRPS, ISB, NOP); a faulting instruction takes its exception (ESR, FAR, ELR, SPSR of the
// target level; EL0 faults go to EL1) and sets EDSCR.ERR. The toy translation regime of
// EL0/EL1 applies while SCTLR_EL1.M is set: pa = va + xlat_delta, the abort window gives
// translation faults, the read-only window permission faults on writes. Physical memory
// is the chip's bus (the system-bus access ports see the same bytes). Faults on demand:
// ITO on the next EDITR writes, TXU on DBGDTRTX reads, RXO on DBGDTRRX writes, an address
// that aborts once, a pending SError. Running, it executes NOP, B, MOVZ, ADD immediate,
// LDR/STR (unsigned offset and post-index) and HLT until a breakpoint, watchpoint or HLT
// halts it, a halting step completes, a branch to itself leaves it spinning, or run_budget
// instructions have run; any other instruction halts it as a debug request would.
struct ArmV8 {
  bool present = false;
  uint64_t base = 0x80010000;
  uint32_t midr = 0x410FD034;
  uint32_t eddfr = 0x00505000;  // 6 breakpoints, 6 watchpoints
  uint32_t edpfr = 0x00000022;
  uint32_t clidr = 0x0A200023;                    // L1 I+D, L2 unified
  uint32_t ccsidr[2] = {0x700FE01A, 0x201FE00A};  // L1-D: 128 sets, 4 ways, 64-byte lines
  int run_budget = 10000;
  // Power and locks.
  bool powered = true, reset_hold = false, sticky_reset = false, sticky_pd = false;
  bool os_locked = false, double_lock = false;
  int oslar_writes = 1;  // writes of 0 to OSLAR_EL1 before the lock clears
  uint32_t edprcr = 0, edecr = 0;
  // CTI.
  uint32_t cti_ctrl = 0, cti_gate = 0, cti_outen0 = 0;
  bool dbgreq = false;
  uint64_t intacks = 0, restarts = 0;
  // Debug state.
  bool halted = false, spinning = true;
  uint32_t status = 0x02;
  unsigned el = 1;
  uint32_t ctrl = 0;  // EDSCR HDE, MA, INTdis
  bool err = false, serror = false, ito = false, txu = false, rxo = false;
  bool txfull = false, rxfull = false;
  uint32_t dtrrx = 0, dtrtx = 0;
  int inject_ito = 0, inject_txu = 0, inject_rxo = 0;
  // Memory faults and translation.
  uint64_t abort_lo = 0xF0000000, abort_hi = 0xFFFFFFFF;
  uint64_t ro_lo = 0, ro_hi = 0;
  uint64_t abort_once = ~0ULL;
  uint64_t xlat_delta = 0;
  // AArch32 state at EL1 and EL0 (EDSCR.RW shows it): EDITR then takes T32 instructions,
  // the first halfword in bits 15:0, of which the model knows the MCR/MRC of the DTRs and
  // of DLR/DSPSR, the post-indexed LDR/STR(B/H) with an 8-bit offset and NOP; r0-r14 are
  // the low halves of X0-X14.
  bool aarch32 = false;
  // Registers.
  uint64_t x[31] = {}, sp[4] = {}, pc = 0, dlr = 0, dspsr = 0;
  uint32_t pstate = 0x3C5;  // EL1h, DAIF masked
  uint64_t v[32][2] = {};
  std::map<uint32_t, uint64_t> sysregs;  // key: op0..op2 fields (bits 20:5 of MRS/MSR)
  uint64_t bvr[16] = {}, wvr[16] = {};
  uint32_t bcr[16] = {}, wcr[16] = {};
  // Counters.
  uint64_t executed = 0, editr_writes = 0;
  std::map<uint32_t, uint64_t> sys_ops;  // SYS instructions (Rt cleared) by count
  std::vector<uint64_t> sys_operands;    // the operands of the set/way ones (bounded)
  std::vector<uint32_t> editr_log;       // the last instructions written to EDITR (bounded)
};

// An ARM7 core with EmbeddedICE behind a JTAG TAP (a chip without a DP): the probe's debug
// scan command (0x3000) and EmbeddedICE register command (0x3001). Debug control (register
// 0) bit 1 requests a halt; debug status (register 1) bit 0 shows the core in debug state.
// In debug state every scan without the breakpoint byte is one pipeline cycle: a fetch
// (the instruction fetched two fetches earlier executes), or a data cycle of the
// load/store-multiple executing (one per register, a load adding one internal cycle), in
// which a store shifts the register out and a load takes the word in. A scan with the
// breakpoint byte runs the pipeline at system speed (LDR from memory, B): afterwards the
// core is back in debug state, except after a branch with debug control 0, when it runs on
// at the branch target. After the collection's first scan, a stored PC reads 0x1C past the
// stop address, as the pipeline has moved on. A system-speed access inside the hang window never
// returns to debug state. The core knows LDM/STM (DA, no write-back), MRS, MSR CPSR_fc, LDR
// post-indexed, B and treats anything else as a NOP; running, it stays where it is.
struct Arm7 {
  bool present = false;
  uint32_t dbgctrl = 0, dcc_ctrl = 0;
  bool halted = false;
  uint32_t stop_pc = 0x8000;
  uint32_t usr[16] = {}, fiq[7] = {}, bank[4][2] = {}, spsr[6] = {};
  uint32_t cpsr = 0xD3;               // SVC, IRQ and FIQ masked
  uint32_t hang_lo = 1, hang_hi = 0;  // empty
  // Pipeline state.
  std::vector<std::pair<uint32_t, uint32_t>> pipe;  // instruction, address
  uint32_t fetch_pc = 0;
  int phase = 0;          // 0 fetch, 1 store data, 2 load data, 3 internal cycle
  std::vector<int> xfer;  // registers of the executing multiple transfer
  uint64_t scans = 0, system_speed = 0;
};

// An STM32 flash controller over program memory kept in the chip's memory, with the part's
// debug identification word. Families: kF2 (sectors, F2/F4/F7: KEYR 0x04, SR 0x0C, CR 0x10
// with PSIZE, busy bit 16) and kF0 (pages, F0/F1: KEYR 0x04, SR 0x0C, CR 0x10, AR 0x14, busy
// bit 0, programmed in half words that must be erased first), kL4 (2 KiB pages in two banks,
// bank 2 at start + size / 2: KEYR 0x08, SR 0x10, CR 0x14, programmed in double words as two
// word writes) and kL0 (L0/L1: PECR 0x04 unlocked by the PEKEYR and PRGKEYR key pairs, SR
// 0x18; pages of page_size bytes erased by writing a word with ERASE and PROG set, programmed
// in half pages with FPRG; erased is 0 and programming can only set bits). Program memory
// changes only through the controller: an erase sets its bytes to the erased value (0xFF,
// 0 for kL0), programming can only clear bits (set them on kL0). Protection registers that
// the part loads from its option bytes are read-only here. kAdi is the command-driven
// controller of the ADI parts at 0x40002800 (FEESTA, FEECON write enable, FEECMD 1 page
// erase, 2 signature, 3 mass erase, 4 abort, each after the user key 0xF456, 0xF123; the
// address registers of chip 0x25 or 0x800; FEEPROL: a clear bit n protects 2 KiB group n,
// as do the bits of wrp), program memory from 0 with 512-byte pages, the chip identifier at
// 0x40002024; a refused command sets fail code 1. kLpc has no controller registers: its boot
// ROM's IAP entry at 0x1FFF1FF1 runs the command whose words r0 points at and stores the
// status (and for 54 the part id, idcode) at r1; 50 prepares sectors, 51 copies RAM to
// flash (status 9 when the sector was not prepared, 0xFF bits only cleared), 52 erases
// prepared sectors; writes to 0x400FC040 or 0x40048000 are the remap register (remap). The
// sectors are 4 KiB, 32 KiB from sect32k_start when that is not 0.
// After a start (an erase, an L0/L1 half page) SR shows busy for busy_reads reads, after a
// programmed word of the other families (tens of microseconds, done before the next poll
// arrives) for program_busy_reads reads; stuck_after >= 0 leaves it busy for ever from that
// many starts on. A protected sector or page (bit n of
// wrp: sector n, or pages 4n to 4n+3) refuses erasing and programming with the family's
// write-protection flag (kL4: bit n covers pages 8n to 8n+7 of bank 1; kL0: bit n page n).
// A key written out of order locks the controller until the chip's
// model is replaced (key_lockout).
struct StmFlash {
  enum Family { kNone, kF2, kF0, kL4, kL0, kAdi, kLpc };
  Family family = kNone;
  uint64_t base = 0x40023C00;
  uint64_t start = 0x08000000;
  uint32_t size = 0x100000;
  uint32_t page_size = 1024;  // kF0
  uint64_t idcode_addr = 0xE0042000;
  uint32_t idcode = 0;
  int busy_reads = 1;
  int program_busy_reads = 0;
  int stuck_after = -1;
  uint32_t wrp = 0;
  // State.
  bool locked = true;
  bool key_lockout = false;
  int key_step = 0;
  uint32_t cr = 0, sr = 0, ar = 0;
  uint32_t pecr = 7;     // kL0: PELOCK, PRGLOCK, OPTLOCK
  int prg_step = 0;      // kL0: progress through the program key pair
  uint64_t dw_addr = 0;  // kL4: first word of a double word awaiting its second
  bool dw_pending = false;
  uint32_t dw_first = 0;
  uint32_t fee_con = 0, fee_adr0 = 0, fee_adr0h = 0, fee_adr1 = 0, fee_adr1h = 0;
  uint32_t fee_prol = 0, fee_proh = 0, fee_fail = 0;
  bool fee_done = false;
  int fee_key = 0;             // kAdi: 2 once the user key was entered
  uint32_t sect32k_start = 0;  // kLpc
  uint64_t prepared = 0;       // kLpc: bit n, sector n prepared
  uint32_t remap = 0;
  int iap_calls = 0;
  uint32_t force_status = 0;  // kLpc: a non-zero status every copy command answers
  uint64_t hp_next = 0;       // kL0: next word of a half page being loaded
  int hp_left = 0;
  int busy_left = 0;
  int starts = 0;
  uint64_t erases = 0, programmed = 0;
};

struct ChipModel {
  uint32_t idcode = 0;
  uint16_t handle = 0;
  bool has_dp = true;
  std::vector<ApModel> aps;
  int powerup_delay = 2;  // CTRL/STAT reads before the acknowledges show
  uint32_t ctrlstat = 0;
  int reads_since_req = 0;
  std::vector<Component> components;
  std::map<uint64_t, std::vector<uint8_t>> pages;  // sparse memory, 4 KB pages
  CortexM core;
  ArmV7AR a32;
  ArmV8 a64;
  Arm7 arm7;
  Arm11Tap tap;
  uint8_t ir_len = 4;  // reported in the chain's record
  StmFlash flash;
  std::map<uint16_t, std::map<uint32_t, uint32_t>> meta_regs;
  std::map<uint16_t, std::map<uint32_t, uint32_t>> meta_mem;
};

struct Config {
  uint16_t type = 6;
  uint16_t serial = 0x12;
  uint8_t serial_hi = 0x34;
  uint16_t fw = 0x8105;
  uint8_t proto_major = 1, proto_minor = 0;
  uint8_t build[3] = {0, 0, 0};
  uint16_t max_payload = 1024;
  uint16_t max_scan = 1024;
  std::string name;  // for the map server; default from type and serial
  bool busy = false;
  std::map<std::string, int> relays = {{"swdovrrun", 0}, {"swdackdelay", 0}, {"vtref", 1}};
  std::vector<ChipModel> chips;
  std::vector<unsigned> eeproms = {0x54, 0x55, 0x56, 0x57};
  std::string eeprom_dir;  // host directory where EEPROM images persist ("" = memory only)
  int explore_failures = 0;
  int mode = 0;           // 0 SWD, 1 JTAG
  int round_trip_us = 0;  // pause before each answer of the device port (a slower link)
};

// A request as the probe saw it (for tests).
struct Seen {
  uint16_t code;
  uint16_t length;
  uint16_t chip;
  uint8_t flags;
  std::vector<uint8_t> payload;
};

class Probe {
 public:
  explicit Probe(Config cfg);
  // The probe's answer to one request (header + payload); close_after tells the server
  // to close the connection after sending; empty with !close_after means silence.
  struct Answer {
    std::vector<std::vector<uint8_t>> pieces;  // sent in order (a pause between pieces)
    bool close_after = false;
  };
  Answer handle(const uint8_t* pkt, size_t len);
  void inject(const Fault& f);
  std::vector<Seen> seen();
  void clear_seen();
  std::string name() const;
  bool busy() const { return busy_; }
  void set_busy(bool b) { busy_ = b; }
  void request_kick() { kick_pending_ = true; }
  const Config& config() const { return cfg_; }
  // Target memory access for tests (chip index, host-side view).
  void poke(int chip, uint64_t addr, const void* data, size_t n);
  void peek(int chip, uint64_t addr, void* data, size_t n);
  // The Cortex-M core model of a chip (copied under the lock), and its replacement.
  CortexM core(int chip);
  void set_core(int chip, const CortexM& m);
  // The ARMv7-A/R core model of a chip (copied under the lock), and its replacement.
  ArmV7AR a32(int chip);
  void set_a32(int chip, const ArmV7AR& m);
  // The ARMv8 core model of a chip (copied under the lock), and its replacement.
  ArmV8 a64(int chip);
  void set_a64(int chip, const ArmV8& m);
  // The ARM7 core model of a chip (copied under the lock), and its replacement.
  Arm7 arm7(int chip);
  void set_arm7(int chip, const Arm7& m);
  // The ARM11 TAP model of a chip (copied under the lock), and its replacement.
  Arm11Tap tap(int chip);
  void set_tap(int chip, const Arm11Tap& m);
  // The STM32 flash controller model of a chip (copied under the lock), and its replacement.
  StmFlash flash(int chip);
  void set_flash(int chip, const StmFlash& f);
  // Powers the component at base on chip up or down (false when there is none).
  bool set_powered(int chip, uint64_t base, bool on);
  std::string lcd_line(int i);
  std::vector<uint8_t> eeprom(unsigned addr);

 private:
  // One request as the handlers see it: its wire code, chip handle, flags, payload, and the
  // status word of the answer, which a handler sets on failure.
  struct Request {
    uint16_t code;
    uint16_t chip;
    uint8_t flags;
    const uint8_t* p;
    size_t n;
    uint16_t* status;
  };
  // Runs the handler of the request's wire code (from the table in dispatch).
  std::vector<uint8_t> dispatch(uint16_t code, uint16_t chip, uint8_t flags, const uint8_t* p,
                                size_t n, uint16_t* status);
  ChipModel* arm11_target(const Request& r);
  std::vector<uint8_t> on_echo(const Request& r);
  std::vector<uint8_t> on_version(const Request& r);
  std::vector<uint8_t> on_mode(const Request& r);
  std::vector<uint8_t> on_tck(const Request& r);
  std::vector<uint8_t> on_nothing(const Request& r);
  std::vector<uint8_t> on_chain_state(const Request& r);
  std::vector<uint8_t> on_lcd(const Request& r);
  std::vector<uint8_t> on_i2c(const Request& r);
  std::vector<uint8_t> on_target_select(const Request& r);
  std::vector<uint8_t> on_target_status(const Request& r);
  std::vector<uint8_t> on_reset_line(const Request& r);
  std::vector<uint8_t> on_explore(const Request& r);
  std::vector<uint8_t> on_chip_count(const Request& r);
  std::vector<uint8_t> on_scan(const Request& r);
  std::vector<uint8_t> on_ap_explore(const Request& r);
  std::vector<uint8_t> on_dap(const Request& r);
  std::vector<uint8_t> on_arm7(const Request& r);
  std::vector<uint8_t> on_relay(const Request& r);
  std::vector<uint8_t> on_meta(const Request& r);
  std::vector<uint8_t> on_kick_info(const Request& r);
  std::vector<uint8_t> dap(ChipModel& c, uint16_t code, const uint8_t* p, size_t n,
                           uint16_t* status);
  uint32_t dp_read(ChipModel& c, uint32_t reg);
  void dp_write(ChipModel& c, uint32_t reg, uint32_t v);
  bool ap_read(ChipModel& c, ApModel& ap, uint32_t reg, uint32_t* v);
  void ap_write(ChipModel& c, ApModel& ap, uint32_t reg, uint32_t v);
  bool mem_read32(ChipModel& c, uint64_t addr, uint32_t* v);
  void mem_write32(ChipModel& c, uint64_t addr, uint32_t v, uint32_t mask);
  const Component* component_at(ChipModel& c, uint64_t addr);
  std::vector<uint8_t> i2c(const uint8_t* p, size_t n, uint16_t* status);
  std::vector<uint8_t>& eeprom_image(unsigned addr);
  void save_eeprom(unsigned addr);
  ChipModel* chip_by_handle(uint16_t h);
  bool take_fault(FaultKind k, uint16_t code, Fault* out);

  Config cfg_;
  std::mutex mu_;
  std::vector<Fault> faults_;
  std::vector<Seen> seen_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> kick_pending_{false};
  std::map<unsigned, std::vector<uint8_t>> eeprom_;
  std::map<unsigned, unsigned> eeptr_;
  std::string lcd_[2];
  uint8_t srst_ = 0, trst_ = 0, srst_mode_ = 0;
  uint32_t tck_ = 1000000;
  int explores_failed_ = 0;
};

// Listening sockets for one or more probes, on 127.0.0.1.
struct Ports {
  int map = -1;        // probe map server (6160); -1 none, 0 any free port
  int daemon = -1;     // single-port probe daemon (6161)
  int ethernet = -1;   // Ethernet probe port (7777), serves probe 0
  bool device = true;  // one device-server port per probe (any free port)
};

class Server {
 public:
  Server(std::vector<std::shared_ptr<Probe>> probes, const Ports& ports);
  ~Server();
  bool ok() const { return ok_; }
  int map_port() const { return map_port_; }
  int daemon_port() const { return daemon_port_; }
  int ethernet_port() const { return ethernet_port_; }
  int device_port(size_t i) const { return i < device_ports_.size() ? device_ports_[i] : -1; }
  Probe& probe(size_t i) { return *probes_[i]; }
  // Bytes of the probe request and answer packets served since the start.
  uint64_t wire_bytes() const { return wire_bytes_; }
  void stop();

 private:
  int listen_on(int port);
  void accept_loop(int fd, int role, int index);
  void serve_packets(int fd, int index, bool single_port);
  void serve_map(int fd);
  std::string map_answer(const std::string& line);

  std::vector<std::shared_ptr<Probe>> probes_;
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<int> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> wire_bytes_{0};
  bool ok_ = true;
  int map_port_ = -1, daemon_port_ = -1, ethernet_port_ = -1;
  std::vector<int> device_ports_;
};

// The Cortex-M model's bus side: true when addr is one of the core's registers (reads
// store the value, writes act). Reset loads SP and PC from the vector table at 0.
bool cortexm_read(ChipModel& c, uint64_t addr, uint32_t* v);
bool cortexm_write(ChipModel& c, uint64_t addr, uint32_t v);
void cortexm_reset(ChipModel& c);
// A chip with a Cortex-M core: default_chip with the AHB-AP at select 2, plus the core
// model (cpuid chooses the core; an M7 gets 16 KB two-way L1 caches with 32-byte lines).
// The core's registers do not answer while the system control space component is
// powered down.
ChipModel cortex_m_chip(uint32_t cpuid, bool fpu);

// The flash controller's bus side: true when addr is one of its registers, the debug
// identification word or (writes) program memory.
bool stmflash_read(ChipModel& c, uint64_t addr, uint32_t* v);
bool stmflash_write(ChipModel& c, uint64_t addr, uint32_t v, uint32_t mask);
// The core reached the boot ROM's IAP entry of an LPC part: the command has run (true).
bool lpc_iap_trap(ChipModel& c, uint32_t pc);
// An STM32 part: a Cortex-M chip (cpuid) with the flash controller of family, its program
// memory size and DEV_ID (0x40015800 holds it on Cortex-M0 parts, 0xE0042000 otherwise).
ChipModel stm32_chip(uint32_t cpuid, StmFlash::Family family, uint32_t dev_id, uint32_t size);

// The ARMv7-A/R model's bus side: true when addr is one of the core's debug registers.
bool armv7ar_read(ChipModel& c, uint64_t addr, uint32_t* v);
bool armv7ar_write(ChipModel& c, uint64_t addr, uint32_t v);
// A chip with an ARMv7-A/R core: an APB-AP at select 0 whose ROM table at 0x80000000 lists
// the core's debug component at 0x80010000 (component id pid, DIDR didr), an AHB-AP without
// a ROM table at select 2 and the AXI-AP; the core spins at 0x8000 in SVC mode.
ChipModel armv7ar_chip(uint32_t pid, uint32_t didr);

// The ARMv8 model's bus side: true when addr is one of the core's debug or CTI registers.
bool armv8_read(ChipModel& c, uint64_t addr, uint32_t* v);
bool armv8_write(ChipModel& c, uint64_t addr, uint32_t v);
// Debug-state execution of one instruction and a restart of the ARMv7-A/R core model (the
// ARM11 TAP drives them).
void armv7ar_exec(ChipModel& c, uint32_t insn);
void armv7ar_restart(ChipModel& c);

// The ARM11 TAP's JTAG commands: IRSCAN (0x9006), SCAN (0x9008), TLR (0x9005), RTI (0x9009).
std::vector<uint8_t> arm11_command(ChipModel& c, uint16_t code, const uint8_t* p, size_t n);
// A JTAG chip with an ARM11 TAP (IDCODE 0x07B76F0F, no DP, DIDR didr); the core spins at
// 0x8000 in SVC mode.
ChipModel arm11_chip(uint32_t didr);

// A chip with an ARMv8 core: an APB-AP at select 0 whose ROM table at 0x80000000 lists the
// core's debug component at 0x80010000 (CTI at 0x80020000), an AHB-AP without a ROM table
// at select 2 and the AXI-AP; the core spins at 0x8000 at EL1 in AArch64 state.
ChipModel armv8_chip(uint32_t midr);

// The ARM7 model's commands: the debug scan (0x3000) and EmbeddedICE registers (0x3001), with
// their 8-byte payloads answered in place.
std::vector<uint8_t> arm7_command(ChipModel& c, uint16_t code, const uint8_t* p, size_t n);
// A JTAG chip with an ARM7 TAP (IDCODE 0x3F1F0F0F, no DP); the core runs at 0x8000 in SVC mode.
ChipModel arm7_chip();

// Builds a configuration from a scenario property list (see probesim_main.cc); false with
// a reason for a malformed scenario.
bool load_scenario(const std::string& host_path, std::vector<Config>* probes, Ports* ports,
                   std::string* err);
// A chain with one SW-DP chip: AHB-AP at select 0 unless ahb_at_zero is false (then an
// APB-AP at 0 and the AHB-AP at 1), an AXI-AP at 4, a ROM table at 0xE00FF000 listing a
// Cortex-M system control space, a powered-down debug component and a nested table.
ChipModel default_chip(bool ahb_at_zero);

// Registers the kernel path: opening a registry service of class "ZandorProbeDevice"
// talks to this probe (64-byte packets through structure method 2).
void register_user_client(std::shared_ptr<Probe> probe);
void unregister_user_client();

}  // namespace probesim
