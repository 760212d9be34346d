// The password's way from the window's call to the sign-in request: every heap buffer this
// program's code frees while the call runs is scanned for the password, so a copy that was not
// wiped before its memory went back is found. The scan replaces the global operator delete of this
// test program (the C++ library's strings and containers free through it).
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <new>
#include <string>
#include <string_view>

#include "desktop/runtime/runtime_backend.hpp"
#include "desktop/runtime/tests/memory_store.hpp"
#include "platform/tests/os_test_support.hpp"

namespace {

constexpr std::string_view kPassword = "Pw-Marker-7f3a9c1e5b2d4068-secret";

std::atomic<bool> g_scanning{false};
std::atomic<int> g_unwiped{0};

void scan_before_free(void* p, std::size_t size) noexcept {
  if (p == nullptr || !g_scanning.load(std::memory_order_relaxed)) return;
  const char* bytes = static_cast<const char*>(p);
  if (size < kPassword.size()) return;
  const char* end = bytes + size - kPassword.size() + 1;
  for (const char* at = bytes; at < end; ++at) {
    at =
        static_cast<const char*>(std::memchr(at, kPassword[0], static_cast<std::size_t>(end - at)));
    if (at == nullptr) return;
    if (std::memcmp(at, kPassword.data(), kPassword.size()) == 0) {
      g_unwiped.fetch_add(1);
      return;
    }
  }
}

void release(void* p) noexcept {
  if (p != nullptr) scan_before_free(p, malloc_usable_size(p));
  std::free(p);
}

void* acquire(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return acquire(size); }
void* operator new[](std::size_t size) { return acquire(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace qelvo::runtime {
namespace {

using namespace std::chrono_literals;

struct Scan {
  Scan() {
    g_unwiped.store(0);
    g_scanning.store(true);
  }
  ~Scan() { g_scanning.store(false); }
};

TEST(SecretPathTest, TheScanFindsAnUnwipedCopy) {
  Scan scan;
  {
    std::string copy(kPassword);
    copy += " and more";
  }
  EXPECT_GE(g_unwiped.load(), 1);
}

TEST(SecretPathTest, LoginLeavesNoUnwipedCopyOfThePassword) {
  const qelvo::testing::TempDir scratch;
  const std::filesystem::path dir = scratch.path();
  RuntimeFixed fixed;
  fixed.data_dir = dir.string();
  fixed.settings_path = (dir / "settings.json").string();
  fixed.credential_store = std::make_shared<MemoryStore>();
  // Nothing listens on port 1: the request is built and sent, and fails at once.
  auto client = api::new_api_client(url::parse("https://127.0.0.1:1/").value());
  fixed.api_client = std::make_shared<const api::ApiClient>(std::move(client).value());
  LauncherRuntime rt(std::move(fixed));
  {
    RuntimeBackend backend(rt);
    std::promise<shell::CommandReply> reply;
    {
      Scan scan;
      SecretString args(R"({"username":"someone","password":")");
      args.append(kPassword);
      args.append(R"("})");
      backend.invoke("login", std::move(args),
                     [&](shell::CommandReply r) { reply.set_value(std::move(r)); });
      auto answer = reply.get_future();
      ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
      const shell::CommandReply r = answer.get();
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.body.find(kPassword), std::string::npos);
      ASSERT_TRUE(backend.wait_idle(60s));
      EXPECT_EQ(g_unwiped.load(), 0);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qelvo::runtime
