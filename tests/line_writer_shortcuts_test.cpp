// The writer's shortcuts (the whole-line gather of the call-site path, the
// same line built before the lock and written from where it was built, the
// word-at-a-time line-feed test for short pieces, memchr and memrchr for long
// ones) against the plain model of the piece rules, over
// every position of a line feed in short names, the sizes around the buffer's
// capacity, and every kind of write(2) result.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "decimal.h"
#include "line_writer.h"
#include "line_writer_model.h"
#include "scripted_descriptor.h"
#include "write_script.h"

namespace kiv::ipc {
namespace {

using test::accept;
using test::fail;
using test::WriteScript;
using test::zero;

// Name lengths where the shortcuts change: the word sizes, the short-piece
// limit, and the names that make a trace line of 1023, 1024 and 1025 bytes.
std::vector<std::size_t> name_lengths() {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  for (std::size_t n = 993; n <= 998; ++n) lengths.push_back(n);
  for (std::size_t n = 1023; n <= 1025; ++n) lengths.push_back(n);  // a name piece the size of the buffer
  lengths.push_back(2000);
  return lengths;
}

// Where the line feeds go: none, one at each position, or one at each
// position and another at the end (the last one decides the split).
std::vector<std::string> names_of_length(std::size_t length) {
  std::vector<std::string> names = {std::string(length, 'n')};
  const std::size_t step = length > 64 ? length / 16 : 1;
  for (std::size_t at = 0; at < length; at += step) {
    std::string one(length, 'n');
    one[at] = '\n';
    names.push_back(one);
    std::string two = one;
    two[length - 1] = '\n';
    if (two != one) names.push_back(two);
    std::string first_and_middle = one;
    first_and_middle[at / 2] = '\n';
    if (first_and_middle != one) names.push_back(first_and_middle);
  }
  return names;
}

struct Prefix {
  const char* label;
  std::string bytes;  // printed first, without a line feed, so the buffer is not empty
};

// What write(2) does meanwhile: every kind of result, first or after a partial write.
const std::vector<WriteScript> kScripts = {
    {},
    {fail(EINTR)},
    {accept(10)},
    {zero()},
    {fail(EBADF)},
    {fail(EPIPE)},
    {accept(10), fail(EPIPE)},
    {accept(10), fail(EAGAIN)},
    {accept(7), fail(EINTR)},
    {fail(EAGAIN), accept(30)},
    {accept(4096), zero()},  // which kind of zero says which path wrote
};

std::string line_feed_positions(const std::string& name) {
  std::string at;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\n') at += " " + std::to_string(i);
  }
  return at;
}

// How the writer is handed the line: as pieces, at the call site, or built
// before the lock on the caller's stack and then written under it.
enum class Path { pieces, call_site, built_before_the_lock };

const char* path_label(Path path) {
  switch (path) {
    case Path::pieces:
      return "piece path";
    case Path::call_site:
      return "call-site path";
    case Path::built_before_the_lock:
      return "built before the lock";
  }
  return "?";
}

// One trace line after `prefix`, by the writer and by the model, with the
// same script; then one more line, so that the bytes a failure left behind
// must go out first, and be the same.
testing::AssertionResult agrees_with_the_rules(const std::string& name, const Prefix& prefix, const WriteScript& script,
                                               Path path) {
  reference::LineWriterModel model(script);
  test::ScriptedDescriptor target(script);
  LineBuffer buffer{};
  LineWriter writer(buffer, target.descriptor());
  bool same_outcomes = true;
  if (!prefix.bytes.empty()) {
    const Piece head[] = {may_hold_line_feed(prefix.bytes)};
    same_outcomes = writer.print(head) == model.print({prefix.bytes});
  }
  const std::vector<std::string> line = {"Sending ", "5", " bytes on channel: ", name, "\n"};
  const Piece pieces[] = {no_line_feed(line[0]), no_line_feed(line[1]), no_line_feed(line[2]), may_hold_line_feed(name),
                          may_hold_line_feed("\n")};
  const Decimal count(std::uint64_t{5});
  WriteError error;
  switch (path) {
    case Path::pieces:
      error = writer.print(pieces);
      break;
    case Path::call_site:
      error = writer.print_each(pieces[0], count, pieces[2], pieces[3], pieces[4]);
      break;
    case Path::built_before_the_lock: {
      LineBuffer built;
      built.size =
          LineWriter<PointerOutput>::build_usual_line(built.bytes, pieces[0], count, pieces[2], pieces[3], pieces[4]);
      error = LineWriter<PointerOutput>::print_built(buffer, built, target.descriptor(), pieces[0], count, pieces[2],
                                                     pieces[3], pieces[4]);
      break;
    }
  }
  same_outcomes = same_outcomes && error == model.print(line);
  const Piece next[] = {may_hold_line_feed("next\n")};
  same_outcomes = same_outcomes && writer.print(next) == model.print({"next\n"});
  if (same_outcomes && !target.ran_away && target.calls == model.calls && target.delivered == model.delivered &&
      target.waits == model.waits && writer.buffered() == model.buffered()) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "name of " << name.size() << " bytes, line feeds at ["
                                     << line_feed_positions(name) << " ], prefix " << prefix.label << ", "
                                     << path_label(path) << (same_outcomes ? "" : ": outcomes differ") << "; "
                                     << testing::PrintToString(target.call_sizes()) << " written where the rules write "
                                     << testing::PrintToString(test::sizes_of(model.calls));
}

TEST(WriterShortcuts, AgreeWithThePieceRules) {
  const std::vector<Prefix> prefixes = {{"empty", ""}, {"short", "abc"}, {"nearly_full", std::string(1000, 'p')}};
  for (std::size_t length : name_lengths()) {
    for (const std::string& name : names_of_length(length)) {
      for (const Prefix& prefix : prefixes) {
        for (std::size_t s = 0; s < kScripts.size(); ++s) {
          for (const Path path : {Path::pieces, Path::call_site, Path::built_before_the_lock})
            ASSERT_TRUE(agrees_with_the_rules(name, prefix, kScripts[s], path)) << ", script " << s;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kiv::ipc
