// Key containers: creation, key generation and lookup, and the failures callers branch on.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/src/crypto_library.h"
#include "tests/support/test_support.h"

using testsupport::MachineRoot;
using testsupport::WriteFile;

namespace {
constexpr DWORD kSmallKey = 512u << 16;  // keeps key generation quick in tests
}

TEST(CryptoTest, ContainerLifecycleAndKeys) {
    MachineRoot root;
    HCRYPTPROV prov = 0;
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    const auto folder = root.path() / "crypto" / MS_DEF_PROV_A / "default";
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, kSmallKey, &key));
    EXPECT_TRUE(CryptDestroyKey(key));
    EXPECT_FALSE(CryptDestroyKey(key));  // already destroyed
    EXPECT_TRUE(std::filesystem::exists(folder / "signature.pem"));
    EXPECT_FALSE(std::filesystem::exists(folder / "exchange.pem"));
    EXPECT_TRUE(CryptReleaseContext(prov, 0));
    EXPECT_FALSE(CryptReleaseContext(prov, 0));

    HCRYPTPROV again = 0;
    EXPECT_FALSE(CryptAcquireContextA(&again, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_EQ(GetLastError(), NTE_EXISTS);
    ASSERT_TRUE(CryptAcquireContextA(&again, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, 0));
    EXPECT_TRUE(CryptGetUserKey(again, AT_SIGNATURE, &key));
    CryptDestroyKey(key);
    EXPECT_FALSE(CryptGetUserKey(again, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    CryptReleaseContext(again, 0);

    ASSERT_TRUE(CryptAcquireContextA(&again, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(CryptoTest, DamagedKeyFileIsABadKeyNotAMissingOne) {
    MachineRoot root;
    WriteFile(root.path() / "crypto" / "P" / "c" / "exchange.pem", "-----BEGIN PRIVATE KEY-----\ngarbage\n");
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, "c", "P", PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    CryptReleaseContext(prov, 0);
}

TEST(CryptoTest, BadArguments) {
    MachineRoot root;
    HCRYPTPROV prov = 0;
    const char* badNames[] = {"..", "a/b", "a\\b", ""};
    for (const char* name : badNames) {
        EXPECT_FALSE(CryptAcquireContextA(&prov, name, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << name;
    }
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, "../escape", PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "escape"));
    EXPECT_FALSE(CryptAcquireContextA(&prov, nullptr, nullptr, 24, 0));
    EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);

    ASSERT_TRUE(CryptAcquireContextA(&prov, "x", nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGenKey(prov, 0x6610, 0, &key));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    EXPECT_FALSE(CryptGenKey(prov, AT_SIGNATURE, 100u << 16, &key));
    EXPECT_FALSE(CryptGenKey(0xDEAD, AT_SIGNATURE, kSmallKey, &key));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CryptReleaseContext(prov, 0);
}

TEST(CryptoTest, ConcurrentContextsOnOneContainer) {
    MachineRoot root;
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, kSmallKey, &key));
    CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);

    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 25; ++i) {
                HCRYPTPROV p = 0;
                HCRYPTKEY k = 0;
                if (!CryptAcquireContextA(&p, nullptr, nullptr, PROV_RSA_FULL, 0)) { ++failures; continue; }
                if (!CryptGetUserKey(p, AT_SIGNATURE, &k) || !CryptDestroyKey(k)) ++failures;
                if (!CryptReleaseContext(p, 0)) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

// Generators racing on one container (two agent programs starting at once) must each
// succeed and leave a key pair that reads back, never a mix of two.
TEST(CryptoTest, ConcurrentKeyGenerationLeavesAReadableKey) {
    MachineRoot root;
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextA(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    CryptReleaseContext(prov, 0);

    std::atomic<int> failures{0};
    std::atomic<int> unreadable{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                HCRYPTPROV p = 0;
                HCRYPTKEY k = 0;
                if (!CryptAcquireContextA(&p, nullptr, nullptr, PROV_RSA_FULL, 0)) {
                    ++failures;
                    continue;
                }
                if (CryptGenKey(p, AT_KEYEXCHANGE, kSmallKey, &k))
                    CryptDestroyKey(k);
                else
                    ++failures;
                if (CryptGetUserKey(p, AT_KEYEXCHANGE, &k))
                    CryptDestroyKey(k);
                else
                    ++unreadable;
                CryptReleaseContext(p, 0);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
    // No temporary files are left behind.
    const auto folder = root.path() / "crypto" / MS_DEF_PROV_A / "default";
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "exchange.pem");
}

// The library is opened by name and must bring every function the containers call.
TEST(CryptoTest, LibcryptoOpensOnlyWithEveryFunction) {
    const struct {
        const char* name;
        bool usable;
    } cases[] = {
        {host::kLibcryptoName, true},
        {"libvantorra-absent.so.1", false},
        {"libc.so.6", false},  // opens, but lacks the key functions
    };
    for (const auto& c : cases) {
        const std::optional<host::Libcrypto> library = host::OpenLibcrypto(c.name);
        EXPECT_EQ(library.has_value(), c.usable) << c.name;
        if (library) {
            EXPECT_TRUE(library->readPrivateKey && library->writePrivateKey &&
                        library->generateKey && library->baseId && library->freeKey);
        }
    }
    EXPECT_NE(host::TheLibcrypto(), nullptr);
}
