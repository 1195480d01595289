// SHA-256 through libcrypto, whose assembly picks the fastest code the CPU
// runs (the SHA extensions do a 256 MiB system archive in a quarter of the
// time of portable C), and the name of the code it picked.
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "patchsig_internal.h"

#if defined(__x86_64__)
// libcrypto's CPU feature words, filled by its start-up code from CPUID and
// then masked by the OPENSSL_ia32cap environment variable. Its SHA-256 code
// branches on these words; no public call returns them, so they are read as
// that code reads them (we link the static archive, which defines them).
extern "C" unsigned int OPENSSL_ia32cap_P[4];
#endif

namespace patchsig {

namespace detail {

namespace {

// Fetched once: an implicit fetch on every EVP_DigestInit_ex would look the
// algorithm up again for each file. Started with OPENSSL_INIT_NO_LOAD_CONFIG:
// an OpenSSL configuration file (named by OPENSSL_CONF or the system's
// default) could load providers or engines, that is code from files this
// program does not vouch for, into the root process that checks a patch.
const EVP_MD *Sha256Md()
{
    static const EVP_MD *md = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1)
            md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    });
    return md;
}

} // namespace

Sha256Ctx::~Sha256Ctx() { EVP_MD_CTX_free(ctx_); }

bool Sha256Ctx::Init(std::string *why)
{
    const EVP_MD *md = Sha256Md();
    if (md == nullptr) {
        *why = "libcrypto gives no SHA-256";
        return false;
    }
    if (ctx_ == nullptr)
        ctx_ = EVP_MD_CTX_new();
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
        *why = "libcrypto cannot start a SHA-256";
        return false;
    }
    return true;
}

bool Sha256Ctx::Update(const uint8_t *bytes, size_t n, std::string *why)
{
    if (EVP_DigestUpdate(ctx_, bytes, n) != 1) {
        *why = "libcrypto SHA-256 failed";
        return false;
    }
    return true;
}

bool Sha256Ctx::Final(Sha256 *out, std::string *why)
{
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out->data(), &len) != 1 || len != out->size()) {
        *why = "libcrypto SHA-256 failed";
        return false;
    }
    return true;
}

} // namespace detail

const char *Sha256Path()
{
    // libcrypto's start-up code fills the words before main; starting it
    // here as well costs nothing and makes no assumption about that order.
    (void)detail::Sha256Md();
#if defined(__x86_64__)
    // The tests below are the branches at the top of libcrypto's SHA-256
    // block function, in the same order.
    const unsigned int leaf1Edx = OPENSSL_ia32cap_P[0], leaf1Ecx = OPENSSL_ia32cap_P[1];
    const unsigned int leaf7Ebx = OPENSSL_ia32cap_P[2];
    if (leaf7Ebx & (1u << 29))
        return "SHA-NI";
    const unsigned int avx2Bmi = (1u << 5) | (1u << 3) | (1u << 8); // AVX2, BMI1, BMI2
    if ((leaf7Ebx & avx2Bmi) == avx2Bmi)
        return "AVX2";
    // AVX only where libcrypto marks an Intel CPU (bit 30 of its first word).
    if ((leaf1Edx & (1u << 30)) && (leaf1Ecx & (1u << 28)) && (leaf1Ecx & (1u << 9)))
        return "AVX";
    if (leaf1Ecx & (1u << 9))
        return "SSSE3";
    return "x86-64";
#else
    return "portable";
#endif
}

} // namespace patchsig
