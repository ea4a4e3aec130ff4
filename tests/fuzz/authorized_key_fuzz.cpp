// The authorized-key check. The input is taken both as key text from the key service and as a
// raw public-key blob; a blob that passes the check must then be accepted on a line of text in
// every form the daemon reads (with or without options, among other lines). The strict base64
// decoder must also read back what OpenSSL's encoder writes.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "tests/fuzz/fuzz_support.hpp"
#include "vorlan-ssh/authorized_key.hpp"
#include "vorlan-ssh/ssh_wire.hpp"

namespace {

std::string base64(std::span<const std::uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using vorlan::fuzz::Check;
    const std::string_view text = vorlan::fuzz::AsText(data, size);
    const std::span<const std::uint8_t> blob(data, size);

    const bool authorized = vorlan::ssh::IsAuthorizedKeyText(text);
    Check(vorlan::ssh::IsAuthorizedKeyText(text) == authorized, "the text check is deterministic");

    const auto checked = vorlan::ssh::CheckPublicKeyBlob(blob);
    Check(vorlan::ssh::IsValidPublicKeyBlob(blob) == checked.has_value(),
          "the verdict matches the checked result");
    Check(checked || !checked.error().message.empty(), "a rejected blob names its fault");

    // Key text holds at most this much key data.
    if (size > vorlan::ssh::kMaxKeyBlobSize) {
        return 0;
    }
    const std::string key_data = base64(blob);
    const auto decoded = vorlan::ssh::DecodeBase64(key_data);
    Check(decoded && std::equal(decoded->begin(), decoded->end(), blob.begin(), blob.end()),
          "base64 of the bytes decodes to the bytes");
    if (!checked) {
        return 0;
    }

    // The type word is never compared with the key data, so any word will do.
    for (const std::string& line : {
             "ssh-ed25519 " + key_data,
             "word " + key_data + " a comment",
             "from=\"10.0.0.1\",command=\"echo a b\" any-type " + key_data,
             "# a comment line\r\n\t" + key_data.substr(0, key_data.size() / 2) + "\n x " +
                 key_data + "\r trailing after CR",
         }) {
        Check(vorlan::ssh::IsAuthorizedKeyText(line), "a valid blob on a key line is accepted",
              line);
    }
    return 0;
}
