#pragma once

#include <array>
#include <cstddef>
#include <string>

// The stream cipher that keeps the TLS setup's texts (trusted certificates, log messages) out of
// the binary in the clear. It is RC4 whose output generator starts at state position 0 rather
// than 1. The key is a 19-character text fixed at build time: the build's date ("Mmm dd yyyy")
// followed by its time ("hh:mm:ss"), as __DATE__ __TIME__ give it.
// This hides texts from casual inspection; it is not meant to protect secrets.
// Header-only and without dependencies: the build's own generator program uses it too.
namespace Poco::Velmora {

// XORs length bytes of input with the key stream into output (enciphers and deciphers).
constexpr void ApplyTextCipher(const char* key, std::size_t keyLength, const unsigned char* input, unsigned char* output,
    std::size_t length)
{
    unsigned char state[256] = {};
    for (int i = 0; i < 256; ++i)
        state[i] = static_cast<unsigned char>(i);
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
        j = (j + state[i] + static_cast<unsigned char>(key[i % keyLength])) & 0xff;
        const unsigned char swapped = state[i];
        state[i] = state[j];
        state[j] = swapped;
    }
    unsigned i = 0;
    j = 0;
    for (std::size_t k = 0; k < length; ++k) {
        j = (j + state[i]) & 0xff;
        const unsigned char swapped = state[i];
        state[i] = state[j];
        state[j] = swapped;
        output[k] = static_cast<unsigned char>(input[k] ^ state[(state[i] + state[j]) & 0xff]);
        i = (i + 1) & 0xff;
    }
}

// A text stored enciphered: exactly as many bytes as the plain text.
template <std::size_t N>
struct EncipheredText {
    std::array<unsigned char, N> bytes{};
};

// Enciphers a string literal (without its terminating zero) with a key literal; meant for
// constant evaluation, so that only the enciphered bytes reach the binary.
template <std::size_t N, std::size_t K>
constexpr EncipheredText<N - 1> EncipherLiteral(const char (&plain)[N], const char (&key)[K])
{
    EncipheredText<N - 1> text;
    std::array<unsigned char, N - 1> input{};
    for (std::size_t k = 0; k + 1 < N; ++k)
        input[k] = static_cast<unsigned char>(plain[k]);
    ApplyTextCipher(key, K - 1, input.data(), text.bytes.data(), N - 1);
    return text;
}

inline std::string DecipherText(const unsigned char* data, std::size_t length, const char* key, std::size_t keyLength)
{
    std::string plain(length, '\0');
    ApplyTextCipher(key, keyLength, data, reinterpret_cast<unsigned char*>(&plain[0]), length);
    return plain;
}

template <std::size_t N, std::size_t K>
std::string DecipherText(const EncipheredText<N>& text, const char (&key)[K])
{
    return DecipherText(text.bytes.data(), N, key, K - 1);
}

} // namespace Poco::Velmora
