// Fuzz target of the patch signature parsers: every input goes to the public
// key, secret key, signature and manifest parsers. Besides not crashing:
// a manifest that parses must print back byte for byte (FormatManifest), and
// a signature that parses is checked against a fixed key without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "patchsig/patchsig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string why;

    patchsig::PublicKey pk;
    (void)patchsig::ParsePublicKey(text, &pk, &why);

    // No password: a protected key stops before any key derivation.
    patchsig::SecretKey sk;
    const int needs = patchsig::SecretKeyNeedsPassword(text, &why);
    const int skRc = patchsig::ParseSecretKey(text, nullptr, &sk, &why);
    if (needs != 0 && skRc == 0)
        abort(); // only an unencrypted key can parse without a password

    patchsig::Signature sig;
    if (patchsig::ParseSignature(text, &sig, &why) == 0) {
        static patchsig::PublicKey fixed = [] {
            patchsig::PublicKey k;
            k.keyId = {1, 2, 3, 4, 5, 6, 7, 8};
            k.pk.fill(9);
            return k;
        }();
        fixed.keyId = sig.keyId;
        if (patchsig::CheckSignature(sig, {data, size}, {fixed}, nullptr, &why) == 0)
            abort(); // nothing fuzzed is signed by this key
    }

    std::vector<patchsig::ManifestEntry> entries;
    if (patchsig::ParseManifest(text, &entries, &why) == 0) {
        if (entries.empty() || patchsig::FormatManifest(entries) != text)
            abort();
        for (const auto &e : entries)
            if (!patchsig::IsValidName(e.name, nullptr))
                abort();
    }
    return 0;
}
