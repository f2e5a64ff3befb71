// Process-wide state of the NAND tool: the options of the command line and the NAND
// information read from the flash controller's registry entries.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"

extern int optSuppressHexdump;
extern int optAddFailedBlocks;
extern int optVerbose;  // 0 quiet, 2 normal, 3 verbose, 4 noisy
extern int optSoftErrors;
extern int optDoBlankCheck;
extern int optForce;
extern int optInlineMeta;

extern uint32_t gBankCount, gBlocksPerBank, gPagesPerBlock, gBytesPerPage, gBytesPerSpare;
extern uint32_t gNumCEs, gPpnDevice, gDevID, gPagesPerBank, gTotalBlocks, gTotalPages;
extern uint32_t gPpnVersion, gPpnToggle;
extern uint8_t gIsBootFromNand, gBFNEnablePoolFormat, gBFNMonoOnlyPool;
extern int32_t gBFNMaxMajorVersion, gBFNMinFirmwareSize;
extern YkArrayRef gControllers;
extern uint8_t gManufacturerID[8];
extern char gFirmwareVersion[17];
extern char gMarketingName[11];
extern uint32_t gCAUs, gBlocksPerCAU;
extern uint8_t* gPageBuffer;
extern uint8_t* gSpareBuffer;
