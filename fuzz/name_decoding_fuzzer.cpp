// Differential fuzzing of the name decoding against the plain reference decoder.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "name_decoding.h"
#include "utf8_reference.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "name decoding: %s\n", what);
  // libFuzzer takes the abort as a crash and keeps the input that caused it.
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  // The name may point into raw instead of owning its text, so raw must outlive it.
  const kiv::ipc::DecodedName name(raw);
  const std::string expected = kiv::reference::decode_with_replacement(raw);
  if (name.text() != expected) fail("differs from the reference decoder");
  if (!kiv::reference::is_well_formed(name.text())) fail("output is not well-formed UTF-8");
  const bool input_well_formed = kiv::reference::is_well_formed(raw);
  // The prefix may span the whole input only when all of it is well-formed; for the bytes 61 FF it
  // must stop short of 2.
  if ((kiv::ipc::utf8::well_formed_prefix(raw) == raw.size()) != input_well_formed) fail("validation disagrees");
  // Equal text cannot reveal a needless copy, so the addresses are compared too.
  if (input_well_formed && (name.is_copy() || name.text().data() != raw.data())) fail("well-formed input was copied");
  if (!input_well_formed && !name.is_copy()) fail("ill-formed input was used in place");
  return 0;
}
