// The container driver's key store for encrypted and effaceable volumes.
//
// Made with a volume: a random volume key (AES-256-XTS, 64 bytes) and a random
// key-encryption key (KEK, 32 bytes). The volume key is kept only wrapped (AES key wrap
// under the KEK, 72 bytes) in the key bag "/velk-keybag.plist" of the device directory,
// {"volumes": {volume UUID text: wrapped key}}; the KEK is kept in the effaceable storage,
// locker "velk", as one 48-byte record {volume UUID (16 bytes), KEK (32 bytes)} per volume.
// Both files are mode 0600 (owner only). Neither holds a usable key alone: the key bag
// beside the image is useless without the locker, and erasing the locker (the service's
// method 7 with the tag "velk") makes every volume of the device unreadable for good.
//
// Unwrapping at mount: ORV_ENOENT when the key bag has no entry for the volume (a volume
// made without keys: it mounts as it is stored); ORV_EAUTH when the locker or the volume's
// record is gone, or the wrapped key does not unwrap under the KEK (damaged, or another
// volume's); ORV_EILSEQ for a key bag entry of the wrong length.
//
// Registered with the volume layer when the driver's library is linked.
#pragma once

namespace orv::devices {

void velk_key_store_install();
// Only unwraps: volumes made meanwhile get no key (as with no store), keyed volumes of the
// device directory mount with theirs. For test tools that read what the driver made.
void velk_key_store_install_readonly();

}  // namespace orv::devices
