// Page-level utilities of the NAND tool: page addresses, dumps, pattern fill and compare,
// a progress bar, iteration over blocks and pages, registry service and storage waits, and
// two content tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/registry/registry.h"

extern uint32_t gProgressCompletion;
extern uint32_t gProgressCurrent;

int parse_page_address(const char* text, uint32_t* bank, uint32_t* page, uint8_t* all_banks);
void hexdump(const uint8_t* buffer, int length);
void hexdumpnooffset(const uint8_t* buffer, int length);
void hexdump_page(const char* title, const uint8_t* data, int data_length, const uint8_t* spare,
                  int spare_length);
size_t fill_buffer(uint8_t* buffer, size_t length, const uint8_t* pattern, size_t pattern_length);
int compare_buffer(const uint8_t* buffer, size_t length, const uint8_t* pattern,
                   size_t pattern_length);
void progress_init(uint32_t total);
void progress_update(uint32_t current);
int foreach_block(int (*callback)(uint32_t bank, uint32_t block));
int foreach_page(int (*callback)(uint32_t bank, uint32_t page));
int block_is_bad(uint32_t bank, uint32_t block);
int page_is_bad(uint32_t bank, uint32_t page);
rg_service_t wait_for_rg_service_matching_dict(YkDictionaryRef matching, uint32_t seconds);
rg_service_t wait_for_rg_service_matching_class_with_timeout(const char* class_name,
                                                             uint32_t seconds);
rg_service_t wait_for_rg_service_matching_class(const char* class_name);
rg_service_t wait_for_rg_service_matching_name(const char* name);
int wait_for_storage_device();
int isAscii(const uint8_t* bytes, int count);
int page_is_blank(uint32_t a, uint32_t b, uint32_t c);
