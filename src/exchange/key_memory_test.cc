// After a mint cycle no copy of the private key may remain in the process's
// writable memory, where a core image, a swap file or a memory disclosure
// would find it: neither the key file's base64 text nor the DER it decodes
// to, nor the key's numbers in the little-endian form that OpenSSL's
// BIGNUM and parameter buffers hold. The test runs whole cycles against the
// stand-in, with keys of each form and both decoding paths, PEM files and
// the provider's JSON key files, then reads every private writable mapping
// through /proc/self/mem. In the JSON files "/" is written "\/", so that
// the PEM text decoded from them differs from the file's bytes and each
// copy is looked for.
//
// The test itself must hold no copy of what it looks for, or it would find
// itself. It keeps only hashes of 32-byte windows of the private part of the
// key (the DER from the private exponent on; what comes before it, headers
// and modulus, is in the public key too): the windows of the base64 lines
// at offsets 0 and 32 that encode it, and the windows of the DER and of the
// reversed DER at every 32nd offset, so that any copy of 63 bytes or more
// holds a whole window. The key's bytes are read into mappings of their own
// that are wiped and unmapped before the code under test runs, the stack
// the hashing used is wiped, and the buffer the scan reads into is left out
// by its address.
//
// A copy that is freed without being wiped may be overwritten by the time
// the scan runs, so every block that OpenSSL frees (or moves by realloc)
// while a decoding is watched is looked at first, through OpenSSL's memory
// functions, which this test sets before OpenSSL allocates anything.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "assertion/assertion.h"
#include "assertion/rsa_key.h"
#include "exchange/mint.h"
#include "exchange/signing_key.h"
#include "support/standin.h"

namespace tokenkeeper {
namespace {

using testing::StandIn;
using testing::StandInOptions;
using testing::TempDir;
using testing::TestKeys;

constexpr size_t kWindow = 32;

// Anonymous memory outside the allocator, wiped before it is unmapped.
class Scratch {
 public:
  explicit Scratch(size_t size) : size_(size) {
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~Scratch() {
    if (data_ == nullptr) return;
    OPENSSL_cleanse(data_, size_);
    munmap(data_, size_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }
  uintptr_t begin() const { return reinterpret_cast<uintptr_t>(data_); }
  uintptr_t end() const { return begin() + size_; }

 private:
  size_t size_;
  unsigned char* data_;
};

// Two polynomial hashes of a window, 128 bits together: a false match
// over some hundred megabytes of memory is out of the question.
struct WindowHash {
  uint64_t a = 0, b = 0;
  bool operator==(const WindowHash&) const = default;
};
struct WindowHashOf {
  size_t operator()(const WindowHash& h) const { return h.a; }
};

class RollingHash {
 public:
  RollingHash(uint64_t baseA, uint64_t baseB) : baseA_(baseA), baseB_(baseB) {
    for (size_t i = 0; i < kWindow; ++i) powA_ *= baseA_, powB_ *= baseB_;
  }
  WindowHash of(const unsigned char* p) const {
    WindowHash h;
    for (size_t i = 0; i < kWindow; ++i) h = push(h, p[i]);
    return h;
  }
  WindowHash push(WindowHash h, unsigned char in) const {
    return {h.a * baseA_ + in, h.b * baseB_ + in};
  }
  WindowHash roll(WindowHash h, unsigned char out, unsigned char in) const {
    return {h.a * baseA_ + in - out * powA_, h.b * baseB_ + in - out * powB_};
  }

 private:
  uint64_t baseA_, baseB_;
  uint64_t powA_ = 1, powB_ = 1;
};

struct Hit {
  std::string what;
  uintptr_t address;
  std::string mapping;
};

// The hashes of the windows of one key, with what each window is.
class KeyNeedles {
 public:
  KeyNeedles() : hash_(randomOddNumber(), randomOddNumber()) {}

  // Reads the public key at `pubPath`, whose modulus tells where the
  // private part of the key's DER starts. Called before addPEMFile.
  bool usePublicKey(const std::string& pubPath);
  // Reads the PEM file at `path` and looks for the windows of the private
  // part of its DER, from the private exponent on; false when it holds no
  // PEM body with the modulus in it.
  bool addPEMFile(const std::string& path);
  // How many windows are looked for whose label starts with `what`.
  size_t countOf(const std::string& what) const {
    return std::count_if(labels_.begin(), labels_.end(),
                         [&](const auto& entry) { return entry.second.rfind(what, 0) == 0; });
  }
  // Adds the windows of `data` at offsets that are multiples of `step`.
  void addWindows(const unsigned char* data, size_t size, size_t step, const std::string& what);
  // Adds the window at `window`, bytes `at` to `at` + 31 of `what`.
  void addWindow(const unsigned char* window, const std::string& what, size_t at);

  // Every window found in the private writable mappings of the process.
  std::vector<Hit> findInWritableMemory() const;
  // Every window found in the `size` bytes at `block`, labelled `where`.
  void findInBlock(const unsigned char* block, size_t size, const std::string& where,
                   std::vector<Hit>* hits) const;

 private:
  bool addPEMFileWindows(const std::string& path);
  static uint64_t randomOddNumber() { return std::random_device{}() * 2654435761ULL | 1; }
  void scan(int mem, uintptr_t begin, uintptr_t end, const std::string& mapping,
            const Scratch& buffer, std::vector<Hit>* hits) const;

  RollingHash hash_;
  std::unordered_map<WindowHash, std::string, WindowHashOf> labels_;
  std::string modulus_;        // big-endian; public, so the test may hold it
  std::bitset<1 << 16> seen_;  // by the low bits of hash a, to skip most lookups
};

void KeyNeedles::addWindow(const unsigned char* window, const std::string& what, size_t at) {
  WindowHash h = hash_.of(window);
  labels_.emplace(h,
                  what + " bytes " + std::to_string(at) + "-" + std::to_string(at + kWindow - 1));
  seen_.set(h.a & 0xffff);
}

void KeyNeedles::addWindows(const unsigned char* data, size_t size, size_t step,
                            const std::string& what) {
  for (size_t at = 0; at + kWindow <= size; at += step) addWindow(data + at, what, at);
}

bool KeyNeedles::usePublicKey(const std::string& pubPath) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(pubPath.c_str(), "r"), fclose);
  if (!file) return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pub(
      PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  BIGNUM* n = nullptr;
  if (!pub || EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
  modulus_.assign(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus_.data()));
  BN_free(n);
  return true;
}

// Overwrites the stack below the caller's frame, where the callee it has
// just left ran; not inlined, so that its area lies there.
__attribute__((noinline)) void wipeStackBelow() {
  unsigned char area[64 * 1024];
  OPENSSL_cleanse(area, sizeof area);
}

bool KeyNeedles::addPEMFile(const std::string& path) {
  // Hashing leaves windows of the key in spilled registers on the stack.
  bool added = addPEMFileWindows(path);
  wipeStackBelow();
  return added;
}

bool KeyNeedles::addPEMFileWindows(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0) {
    if (fd >= 0) close(fd);
    return false;
  }
  size_t size = static_cast<size_t>(st.st_size);
  Scratch text(size), body(size), der(size), reversed(size);
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, text.data() + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != size || modulus_.empty()) return false;

  // The body lines between the BEGIN and END lines, joined.
  struct Line {
    const unsigned char* start;
    size_t size, bodyOffset;
  };
  std::vector<Line> lines;
  size_t bodySize = 0;
  bool inBody = false;
  for (size_t at = 0; at < size;) {
    const unsigned char* start = text.data() + at;
    const void* nl = memchr(start, '\n', size - at);
    size_t len = nl ? static_cast<const unsigned char*>(nl) - start : size - at;
    at += len + 1;
    if (len >= 5 && memcmp(start, "-----", 5) == 0) {
      if (inBody) break;
      inBody = true;
      continue;
    }
    if (!inBody) continue;
    lines.push_back({start, len, bodySize});
    memcpy(body.data() + bodySize, start, len);
    bodySize += len;
  }
  if (bodySize == 0 || bodySize % 4 != 0) return false;
  int n = EVP_DecodeBlock(der.data(), body.data(), static_cast<int>(bodySize));
  if (n <= 0) return false;
  size_t derSize = static_cast<size_t>(n);
  for (size_t i = 0; i < 2 && body.data()[bodySize - 1 - i] == '='; ++i) --derSize;

  // Up to the end of the modulus the DER holds its headers and the modulus,
  // which the public key holds as well; the private part starts after it.
  std::string_view derText(reinterpret_cast<const char*>(der.data()), derSize);
  size_t modulusAt = derText.find(modulus_);
  if (modulusAt == std::string_view::npos) return false;
  size_t privateFrom = modulusAt + modulus_.size();

  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t w = 0; w + kWindow <= lines[i].size; w += kWindow) {
      if ((lines[i].bodyOffset + w) / 4 * 3 < privateFrom) continue;
      addWindow(lines[i].start + w, "base64 line " + std::to_string(i + 1), w);
    }
  }
  for (size_t at = privateFrom; at + kWindow <= derSize; at += kWindow) {
    addWindow(der.data() + at, "DER", at);
  }
  std::reverse_copy(der.data(), der.data() + derSize, reversed.data());
  addWindows(reversed.data(), derSize - privateFrom, kWindow, "reversed DER");
  return true;
}

void KeyNeedles::scan(int mem, uintptr_t begin, uintptr_t end, const std::string& mapping,
                      const Scratch& buffer, std::vector<Hit>* hits) const {
  // Windows start in [at, at + step); each read takes kWindow - 1 bytes more.
  const size_t step = buffer.size() - (kWindow - 1);
  for (uintptr_t at = begin; at + kWindow <= end; at += step) {
    size_t want = std::min<uintptr_t>(buffer.size(), end - at);
    ssize_t n = pread(mem, buffer.data(), want, static_cast<off_t>(at));
    if (n < static_cast<ssize_t>(kWindow)) continue;  // not readable: nothing to find there
    const unsigned char* p = buffer.data();
    WindowHash h = hash_.of(p);
    for (size_t i = 0;; ++i) {
      if (seen_.test(h.a & 0xffff)) {
        if (auto it = labels_.find(h); it != labels_.end()) {
          hits->push_back({it->second, at + i, mapping});
        }
      }
      if (i + kWindow >= static_cast<size_t>(n) || i + 1 >= step) break;
      h = hash_.roll(h, p[i], p[i + kWindow]);
    }
  }
}

void KeyNeedles::findInBlock(const unsigned char* block, size_t size, const std::string& where,
                             std::vector<Hit>* hits) const {
  if (size < kWindow) return;
  WindowHash h = hash_.of(block);
  for (size_t i = 0;; ++i) {
    if (seen_.test(h.a & 0xffff)) {
      if (auto it = labels_.find(h); it != labels_.end()) {
        hits->push_back({it->second, reinterpret_cast<uintptr_t>(block) + i, where});
      }
    }
    if (i + kWindow >= size) break;
    h = hash_.roll(h, block[i], block[i + kWindow]);
  }
}

// OpenSSL's memory functions, watched: while `watched` is set, each block
// OpenSSL lets go of is searched for its needles first, and what is found
// goes to `hits`, labelled with the place in OpenSSL that let it go.
struct FreedBlockWatch {
  const KeyNeedles* watched = nullptr;
  std::vector<Hit> hits;

  void look(void* block, const char* file, int line) {
    if (block == nullptr || watched == nullptr) return;
    const KeyNeedles* needles = watched;
    watched = nullptr;  // the hits' own allocations are not OpenSSL's
    needles->findInBlock(
        static_cast<const unsigned char*>(block), malloc_usable_size(block),
        std::string("a block freed unwiped by ") + file + ":" + std::to_string(line), &hits);
    watched = needles;
  }
};
FreedBlockWatch freedBlocks;

void* watchedMalloc(size_t size, const char*, int) { return malloc(size); }
void* watchedRealloc(void* block, size_t size, const char* file, int line) {
  // A block that moves is freed as it is: look at it while it is still
  // ours, and keep what it held only if it moved.
  size_t before = freedBlocks.hits.size();
  freedBlocks.look(block, file, line);
  void* moved = realloc(block, size);
  if (moved == block || moved == nullptr) {
    freedBlocks.hits.erase(freedBlocks.hits.begin() + static_cast<std::ptrdiff_t>(before),
                           freedBlocks.hits.end());
  }
  return moved;
}
void watchedFree(void* block, const char* file, int line) {
  freedBlocks.look(block, file, line);
  free(block);
}
// Before main, before OpenSSL's first allocation; checked by the tests.
const bool kOpenSSLWatched =
    CRYPTO_set_mem_functions(watchedMalloc, watchedRealloc, watchedFree) == 1;

// Watches the blocks OpenSSL frees, for `needles`, while it lives.
class WatchFreedBlocks {
 public:
  explicit WatchFreedBlocks(const KeyNeedles& needles) {
    freedBlocks.hits.clear();
    freedBlocks.watched = &needles;
  }
  ~WatchFreedBlocks() { freedBlocks.watched = nullptr; }
  WatchFreedBlocks(const WatchFreedBlocks&) = delete;
  WatchFreedBlocks& operator=(const WatchFreedBlocks&) = delete;

  std::vector<Hit> hits() const { return freedBlocks.hits; }
};

// The text of /proc/self/maps, read with plain system calls: the streams'
// own buffers and set-up stay out of the memory being looked at.
std::string readMaps() {
  std::string text;
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  close(fd);
  return text;
}

std::vector<Hit> KeyNeedles::findInWritableMemory() const {
  std::vector<Hit> hits;
  Scratch buffer(1 << 20);
  int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  std::string maps = readMaps();
  if (mem < 0 || maps.empty() || buffer.data() == nullptr) {
    if (mem >= 0) close(mem);
    hits.push_back({"cannot read the process's memory", 0, ""});
    return hits;
  }
  struct Range {
    uintptr_t begin, end;
    std::string mapping;
  };
  std::vector<Range> ranges;
  // Each line: begin-end perms offset dev inode [name]
  for (size_t at = 0; at < maps.size();) {
    size_t nl = maps.find('\n', at);
    if (nl == std::string::npos) nl = maps.size();
    std::string line = maps.substr(at, nl - at);
    at = nl + 1;
    unsigned long begin = 0, end = 0;
    char perms[5] = {};
    int nameAt = 0;
    if (sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &begin, &end, perms, &nameAt) < 3 ||
        std::string_view(perms) != "rw-p") {
      continue;
    }
    std::string mapping = nameAt > 0 ? line.substr(static_cast<size_t>(nameAt)) : "";
    // The scan's own buffer is left out: it holds what it has just read.
    if (end <= buffer.begin() || buffer.end() <= begin) {
      ranges.push_back({begin, end, mapping});
      continue;
    }
    if (begin < buffer.begin()) ranges.push_back({begin, buffer.begin(), mapping});
    if (buffer.end() < end) ranges.push_back({buffer.end(), end, mapping});
  }
  for (const Range& r : ranges) scan(mem, r.begin, r.end, r.mapping, buffer, &hits);
  close(mem);
  return hits;
}

// The first hits, one per line; empty when there are none.
std::string describe(const std::vector<Hit>& hits) {
  constexpr size_t kShown = 12;
  std::ostringstream out;
  for (const Hit& h : hits) {
    if (&h - hits.data() == kShown) {
      out << "\n  and " << hits.size() - kShown << " more";
      break;
    }
    out << "\n  " << h.what << " at 0x" << std::hex << h.address << std::dec << " in "
        << (h.mapping.empty() ? "[anonymous]" : h.mapping);
  }
  return out.str();
}

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// An RSA key of three primes, which OpenSSL's decoder reads, in both forms.
class ThreePrimeKeys {
 public:
  static const ThreePrimeKeys& get() {
    static const ThreePrimeKeys kKeys;
    return kKeys;
  }
  std::string pkcs8() const { return dir_.join("key.pem"); }
  std::string pkcs1() const { return dir_.join("key-pkcs1.pem"); }
  std::string pub() const { return dir_.join("pub.pem"); }

 private:
  ThreePrimeKeys() {
    run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt",
         "rsa_keygen_primes:3", "-out", pkcs8()});
    run({"rsa", "-in", pkcs8(), "-traditional", "-out", pkcs1()});
    run({"pkey", "-in", pkcs8(), "-pubout", "-out", pub()});
  }
  static void run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    testing::ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    testing::ProcessResult r = testing::runProcess(args, options);
    if (r.exitStatus != 0) throw std::runtime_error("openssl " + args[1] + ": " + r.err);
  }
  TempDir dir_;
};

// The provider's JSON key files for the two-prime and the three-prime key,
// made by a child process: the test holds no copy of them.
class JSONKeyFiles {
 public:
  static const JSONKeyFiles& get() {
    static const JSONKeyFiles kFiles;
    return kFiles;
  }
  std::string twoPrimes() const { return dir_.join("two.json"); }
  std::string threePrimes() const { return dir_.join("three.json"); }

 private:
  JSONKeyFiles() {
    make(TestKeys::first().keyPath(), twoPrimes());
    make(ThreePrimeKeys::get().pkcs1(), threePrimes());
  }
  static void make(const std::string& pemPath, const std::string& jsonPath) {
    testing::ProcessOptions options;
    options.env = {{"PATH", "/usr/bin:/bin"}};
    const std::string script =
        "import json, sys\n"
        "key = {'type': 'serviceaccount', 'keyId': '278014922380787713',\n"
        "       'key': open(sys.argv[1]).read(), 'userId': 'machine-user'}\n"
        "open(sys.argv[2], 'w').write(json.dumps(key).replace('/', '\\\\/'))\n";
    testing::ProcessResult r =
        testing::runProcess({"/usr/bin/python3", "-c", script, pemPath, jsonPath}, options);
    if (r.exitStatus != 0) throw std::runtime_error("python3: " + r.err);
  }
  TempDir dir_;
};

// The whole content of `path` in one heap block, with no other copy made.
std::string readInOneBlock(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return "";
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

// The scan finds the key where it is, in each form it looks for, and the
// test's own needles leave nothing for it to find. Every copy made here is
// wiped before it goes.
TEST(KeyMemoryTest, ScanFindsTheKeyWhereItIs) {
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is too large to read";
  const std::string path = TestKeys::first().keyPath();
  (void)KeyNeedles().findInWritableMemory();  // binds the scan's symbols (see below)
  KeyNeedles needles;
  ASSERT_TRUE(needles.usePublicKey(TestKeys::first().pubPath()));
  ASSERT_TRUE(needles.addPEMFile(path));
  EXPECT_EQ(describe(needles.findInWritableMemory()), "");

  auto count = [](const std::vector<Hit>& hits, const std::string& what) {
    return std::count_if(hits.begin(), hits.end(),
                         [&](const Hit& h) { return h.what.rfind(what + " bytes", 0) == 0; });
  };
  std::string text = readInOneBlock(path);
  std::string body;
  body.reserve(text.size());
  for (size_t at = text.find('\n') + 1; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (text.compare(at, 5, "-----") == 0) break;
    body.append(text, at, nl - at);
    at = nl + 1;
  }
  std::string der(body.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(body.data()),
                          static_cast<int>(body.size()));
  ASSERT_GT(n, 1000);
  std::vector<Hit> hits = needles.findInWritableMemory();
  size_t found = std::count_if(hits.begin(), hits.end(),
                               [](const Hit& h) { return h.what.rfind("base64 line", 0) == 0; });
  EXPECT_EQ(found, 2 * needles.countOf("base64 line"))
      << "in the text and the body" << describe(hits);
  EXPECT_GT(needles.countOf("base64 line"), 30u) << "the private part of a 2048-bit key";
  EXPECT_EQ(count(hits, "DER"), needles.countOf("DER")) << describe(hits);
  EXPECT_GT(needles.countOf("DER"), 25u) << "the private part of a 2048-bit key";
  std::reverse(der.begin(), der.end());
  hits = needles.findInWritableMemory();
  EXPECT_EQ(count(hits, "reversed DER"), needles.countOf("reversed DER")) << describe(hits);
  for (std::string* s : {&text, &body, &der}) OPENSSL_cleanse(s->data(), s->size());
  EXPECT_EQ(describe(needles.findInWritableMemory()), "");
}

// The key file's bytes in memory that is wiped and unmapped when it goes.
class KeyFileInScratch {
 public:
  explicit KeyFileInScratch(const std::string& path) : scratch_(1 << 16) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, scratch_.data(), scratch_.size()) : -1;
    if (fd >= 0) close(fd);
    size_ = n > 0 ? static_cast<size_t>(n) : 0;
  }
  std::string_view bytes() const { return {reinterpret_cast<const char*>(scratch_.data()), size_}; }

 private:
  Scratch scratch_;
  size_t size_ = 0;
};

// Each form of key file the service reads, with the public key that checks
// it and the PEM file of the same key, whose windows are looked for.
struct KeyForm {
  const char* name;
  std::string keyPath;
  std::string pubPath;
  std::string pemPath;
  bool json = false;
};
std::vector<KeyForm> keyForms() {
  const TestKeys& two = TestKeys::first();
  const ThreePrimeKeys& three = ThreePrimeKeys::get();
  return {
      {"two primes, PKCS#8", two.keyPath(), two.pubPath(), two.keyPath()},
      {"two primes, PKCS#1", two.pkcs1Path(), two.pubPath(), two.pkcs1Path()},
      {"three primes, PKCS#8", three.pkcs8(), three.pub(), three.pkcs8()},
      {"three primes, PKCS#1", three.pkcs1(), three.pub(), three.pkcs1()},
      {"two primes, PKCS#8, JSON", JSONKeyFiles::get().twoPrimes(), two.pubPath(), two.keyPath(),
       true},
      {"three primes, PKCS#1, JSON", JSONKeyFiles::get().threePrimes(), three.pub(), three.pkcs1(),
       true},
  };
}

// Decoding and signing alone, in this process, for each form of key.
TEST(KeyMemoryTest, NoCopyOfTheKeyRemainsAfterDecodingOrSigning) {
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is too large to read";
  ASSERT_TRUE(kOpenSSLWatched) << "OpenSSL allocated before the test could watch its blocks";
  const std::vector<KeyForm> keys = keyForms();
  struct Step {
    const char* name;
    std::function<std::string(std::string_view)> run;  // an error text, or empty
    bool takesJSON = false;
  } steps[] = {
      {"decodeRSAKey",
       [](std::string_view pem) {
         Result<KeyPtr> key = decodeRSAKey(pem);
         return key.ok() ? "" : key.error().text();
       }},
      {"assertion",
       [](std::string_view pem) {
         Result<std::string> jwt = assertion("https://issuer.test", "machine-user", "",
                                             std::chrono::system_clock::now(), pem);
         return jwt.ok() ? "" : jwt.error().text();
       }},
      {"signingKey and assertion",
       [](std::string_view bytes) {
         Result<SigningKey> key =
             signingKey(KeyBytes(SecretBytes(bytes.begin(), bytes.end())), "", "machine-user");
         if (!key.ok()) return key.error().text();
         Result<std::string> jwt =
             assertion("https://issuer.test", "machine-user", key.value().keyID(),
                       std::chrono::system_clock::now(), key.value().pem());
         return jwt.ok() ? "" : jwt.error().text();
       },
       true},
  };
  // The first call through each lazily bound symbol saves the vector
  // registers on the stack, and they may still hold bytes the test has
  // just hashed: bind them all first, with another key.
  for (const Step& step : steps) {
    KeyFileInScratch other(TestKeys::second().keyPath());
    ASSERT_EQ(step.run(other.bytes()), "") << "warm-up, " << step.name;
    (void)KeyNeedles().findInWritableMemory();
  }
  for (const KeyForm& k : keys) {
    for (const Step& step : steps) {
      if (k.json && !step.takesJSON) continue;  // reads PEM only
      KeyNeedles needles;
      ASSERT_TRUE(needles.usePublicKey(k.pubPath)) << k.name;
      ASSERT_TRUE(needles.addPEMFile(k.pemPath)) << k.name;
      std::vector<Hit> freed;
      {
        KeyFileInScratch file(k.keyPath);
        WatchFreedBlocks watch(needles);
        EXPECT_EQ(step.run(file.bytes()), "") << k.name << ", " << step.name;
        freed = watch.hits();
      }
      EXPECT_EQ(describe(freed), "") << k.name << ", " << step.name;
      EXPECT_EQ(describe(needles.findInWritableMemory()), "") << k.name << ", " << step.name;
    }
  }
}

// One whole cycle with the key at `keyPath` against a stand-in that checks
// the signature with `pubPath`; its error text, or empty.
std::string cycle(const std::string& keyPath, const std::string& pubPath) {
  StandInOptions o;
  o.publicKeyPath = pubPath;
  StandIn idp(o);
  TempDir dir;
  config c;
  c.tokenURL = idp.url();
  c.issuer = o.issuer;
  c.userID = o.userID;
  c.keyPath = keyPath;
  c.scope = "openid";
  c.outPath = dir.join("token");
  HTTPClient client{HTTPClientOptions()};
  Result<std::chrono::nanoseconds> r = mintAndWrite(c, client);
  return r.ok() ? "" : r.error().text();
}

TEST(KeyMemoryTest, NoCopyOfTheKeyRemainsAfterACycle) {
  if (underAddressSanitizer()) GTEST_SKIP() << "the sanitizer's shadow memory is too large to read";
  ASSERT_TRUE(kOpenSSLWatched) << "OpenSSL allocated before the test could watch its blocks";
  const std::vector<KeyForm> cases = keyForms();
  // A first cycle with another key binds every symbol on the way (see above).
  ASSERT_EQ(cycle(TestKeys::second().keyPath(), TestKeys::second().pubPath()), "") << "warm-up";
  (void)KeyNeedles().findInWritableMemory();
  for (const KeyForm& c : cases) {
    KeyNeedles needles;
    ASSERT_TRUE(needles.usePublicKey(c.pubPath)) << c.name;
    ASSERT_TRUE(needles.addPEMFile(c.pemPath)) << c.name;
    std::vector<Hit> freed;
    {
      WatchFreedBlocks watch(needles);
      ASSERT_EQ(cycle(c.keyPath, c.pubPath), "") << c.name;
      freed = watch.hits();
    }
    EXPECT_EQ(describe(freed), "") << c.name;
    EXPECT_EQ(describe(needles.findInWritableMemory()), "") << c.name;
  }
}

}  // namespace
}  // namespace tokenkeeper
