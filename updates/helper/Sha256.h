#pragma once

#include <cstddef>
#include <memory>
#include <string>

// SHA-256 of bytes fed in pieces: how the helper knows the archive it copied is the one the
// application downloaded.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const void* data, std::size_t size);
    // 64 lower-case hexadecimal digits; the object is used up.
    std::string HexDigest();

    static std::string Of(const void* data, std::size_t size);
    // Whether `text` has the form HexDigest gives.
    static bool IsHexDigest(const std::string& text);

  private:
    struct State;
    std::unique_ptr<State> state_;
};
