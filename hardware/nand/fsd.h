// Access to the flash controller driver: connection, NAND geometry and PPN properties of
// its "disk" entry, the keep-out lift, and the "format" command that asks the partition
// scheme driver to copy its partition table. Reading operations warn and return 0 on
// failure; the caller turns that into a fatal message.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/registry/registry.h"

int FSDConnect(const char* class_name);
void FSDDisconnect();
rg_registry_entry_t GetDiskObject();
int FSDGetPropertyForKey(rg_registry_entry_t entry, const char* key, void* destination, size_t size,
                         int optional);
int FSDPrintPropertiesForService(rg_registry_entry_t entry, const char* title);
int FSDGetInfo();
int FSDGetAdvancedInfo();
int FSDDisableKeepout();
int cmdFormat(int argc, char** argv);

// Prints a property list for the --noisy listing through the shared pretty-printer (one value per
// line, containers indented). The only place the tool's property printing goes through.
void nand_print_properties(YkTypeRef properties);
