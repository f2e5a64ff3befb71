// img_encrypt: enciphers an image file (platform/diskimage/FORMAT.md, "Enciphered images").
//
//   img_encrypt [--iterations N] [--block-size 512|4096] [--keys-file FILE]
//               [--signature-file FILE] --passphrase-file FILE IN OUT
//
// The passphrase is the first line of FILE ("-": standard input), so that it never stands on
// a command line. --keys-file holds the data keys as 72 hexadecimal characters (16-byte
// cipher key, then 20-byte HMAC-SHA1 key); without it the keys are random. IN is any file (a
// disk image or plain sectors); OUT is written whole or not at all. Paths are host paths.
// Exit status 0 on success, 1 on failure (with a message), 64 for a bad command line.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/base/cli.h"
#include "platform/base/errors.h"
#include "platform/diskimage/encrypted.h"

namespace {

const char kCliUsage[] =
    "usage: img_encrypt [--iterations N] [--block-size 512|4096] [--keys-file FILE]\n"
    "                   [--signature-file FILE] --passphrase-file FILE IN OUT\n"
    "Writes the enciphered form of the image file IN to OUT (host paths).\n"
    "  --passphrase-file FILE  the passphrase: the first line of FILE (- for standard input)\n"
    "  --keys-file FILE        the data keys, 72 hexadecimal characters (else random)\n"
    "  --signature-file FILE   bytes stored as the image's signature area\n"
    "  --iterations N          key derivation rounds\n"
    "  --block-size N          cipher block size, 512 or 4096\n"
    "  --help                  print this text and exit\n"
    "  --version               print the version and exit\n";

bool read_file(const std::string& path, std::string* out) {
  if (path == "-") {
    out->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool parse_keys(const std::string& text, orv::diskimage::ImageKeys* k) {
  std::string hex = text.substr(0, text.find_first_of("\r\n"));
  if (hex.size() != 72) return false;
  for (size_t i = 0; i < 72; i += 2) {
    char pair[3] = {hex[i], hex[i + 1], 0};
    char* end = nullptr;
    unsigned long b = strtoul(pair, &end, 16);
    if (end != pair + 2 || !isxdigit(static_cast<unsigned char>(pair[0]))) return false;
    if (i < 32)
      k->cipher_key[i / 2] = uint8_t(b);
    else
      k->hmac_key[(i - 32) / 2] = uint8_t(b);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int s_ = orv::cli_standard_options(argc, argv, "img_encrypt", kCliUsage); s_ >= 0)
    return s_;
  orv::diskimage::EncryptOptions o;
  orv::diskimage::ImageKeys keys;
  std::string pass_file, keys_file, sig_file;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; i++) {
    std::string a = argv[i];
    if (a == "--iterations" && i + 1 < argc) {
      o.iterations = uint32_t(strtoul(argv[++i], nullptr, 0));
    } else if (a == "--block-size" && i + 1 < argc) {
      o.block_size = uint32_t(strtoul(argv[++i], nullptr, 0));
    } else if (a == "--passphrase-file" && i + 1 < argc) {
      pass_file = argv[++i];
    } else if (a == "--keys-file" && i + 1 < argc) {
      keys_file = argv[++i];
    } else if (a == "--signature-file" && i + 1 < argc) {
      sig_file = argv[++i];
    } else {
      fprintf(stderr, "img_encrypt: unknown option %s\n", argv[i]);
      return orv::cli_bad_usage(kCliUsage);
    }
  }
  if (argc - i != 2 || pass_file.empty()) return orv::cli_bad_usage(kCliUsage);
  std::string text;
  if (!read_file(pass_file, &text)) {
    fprintf(stderr, "img_encrypt: cannot read the passphrase file\n");
    return 1;
  }
  o.passphrase = text.substr(0, text.find_first_of("\r\n"));
  if (o.passphrase.empty()) {
    fprintf(stderr, "img_encrypt: the passphrase is empty\n");
    return 1;
  }
  if (!keys_file.empty()) {
    if (!read_file(keys_file, &text) || !parse_keys(text, &keys)) {
      fprintf(stderr, "img_encrypt: the keys file does not hold 72 hexadecimal characters\n");
      return 1;
    }
    o.keys = &keys;
  }
  if (!sig_file.empty()) {
    if (!read_file(sig_file, &text)) {
      fprintf(stderr, "img_encrypt: cannot read %s\n", sig_file.c_str());
      return 1;
    }
    o.signature.assign(text.begin(), text.end());
  }
  int rc = orv::diskimage::EncryptImageFile(argv[i], argv[i + 1], o);
  if (rc != ORV_OK) {
    fprintf(stderr, "img_encrypt: %s: %s\n", argv[i], orv_strerror(rc));
    return 1;
  }
  return 0;
}
