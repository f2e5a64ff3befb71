#include "hardware/nand/nand_state.h"

int optSuppressHexdump = 0;
int optAddFailedBlocks = 0;
int optVerbose = 2;
int optSoftErrors = 0;
int optDoBlankCheck = 1;
int optForce = 0;
int optInlineMeta = 0;

uint32_t gBankCount, gBlocksPerBank, gPagesPerBlock, gBytesPerPage, gBytesPerSpare;
uint32_t gNumCEs, gPpnDevice, gDevID, gPagesPerBank, gTotalBlocks, gTotalPages;
uint32_t gPpnVersion, gPpnToggle;
uint8_t gIsBootFromNand, gBFNEnablePoolFormat, gBFNMonoOnlyPool;
int32_t gBFNMaxMajorVersion = -1, gBFNMinFirmwareSize = -1;
YkArrayRef gControllers;
uint8_t gManufacturerID[8];
char gFirmwareVersion[17];
char gMarketingName[11];
uint32_t gCAUs, gBlocksPerCAU;
uint8_t* gPageBuffer;
uint8_t* gSpareBuffer;
