// The multipart reader over bodies that arrive in pieces of every size: parts and contents
// come out the same however the pieces cut the delimiters, and a cut-off, malformed or
// oversized body is told apart.
#include "http/multipart.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace varnica::http {
namespace {

constexpr std::string_view kBoundary = "XyZzy42";

// Hands `bytes` over in pieces of `size`, then `last` for good.
class PiecesBody : public BodyReader {
 public:
  PiecesBody(std::string_view bytes, std::size_t size, Status last = Status::End) : last_(last) {
    for (std::size_t at = 0; at < bytes.size(); at += size)
      pieces_.emplace_back(bytes.substr(at, size));
  }
  Piece read() override {
    if (pieces_.empty()) return {last_, {}};
    Piece piece{Status::Data, std::move(pieces_.front())};
    pieces_.pop_front();
    return piece;
  }

 private:
  std::deque<std::string> pieces_;
  Status last_;
};

struct ReadPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content;
};

// The parts up to the first step or content that is not a success, and that step.
std::pair<std::vector<ReadPart>, std::string> read_all(BodyReader& body) {
  FormReader form(body, kBoundary);
  std::vector<ReadPart> parts;
  for (;;) {
    switch (form.next_part()) {
      case FormReader::Step::End:
        return {parts, "end"};
      case FormReader::Step::Malformed:
        return {parts, "malformed"};
      case FormReader::Step::TooLarge:
        return {parts, "too large"};
      case FormReader::Step::Part:
        break;
    }
    ReadPart part{form.head().name, form.head().filename, ""};
    const auto content = form.read_content([&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      part.content += piece;
      return true;
    });
    if (content == FormReader::Content::Malformed) return {parts, "content malformed"};
    if (content == FormReader::Content::TooLarge) return {parts, "content too large"};
    parts.push_back(std::move(part));
  }
}

const std::string kDash = "--" + std::string(kBoundary);

TEST(FormReader, PartsComeOutWholeWhereverThePiecesCutTheBody) {
  // A preamble, transport padding after a delimiter, a content that holds a line break and
  // almost a delimiter, an empty content, a quoted file name with escapes, and an epilogue.
  const std::string body =
      "preamble\r\n" + kDash +
      "  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n2\r\n" + kDash.substr(0, 5) +
      "\r\n" + kDash +
      "\r\ncontent-type: image/png\r\nCONTENT-DISPOSITION: form-data; name=\"b\"; "
      "filename=\"f \\\"q\\\".png\"\r\n\r\n\r\n" +
      kDash + "\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n" + std::string(3000, 'x') +
      "\r\n" + kDash + "--\r\nepilogue";
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{64}, body.size()}) {
    SCOPED_TRACE(size);
    PiecesBody pieces(body, size);
    const auto [parts, ending] = read_all(pieces);
    EXPECT_EQ(ending, "end");
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].name, "a");
    EXPECT_EQ(parts[0].content, "1\r\n2\r\n" + kDash.substr(0, 5));
    EXPECT_EQ(parts[1].name, "b");
    EXPECT_EQ(parts[1].filename, "f \"q\".png");
    EXPECT_EQ(parts[1].content, "");
    EXPECT_EQ(parts[2].content, std::string(3000, 'x'));
    EXPECT_EQ(pieces.read().status, BodyReader::Status::End) << "the epilogue is read to the end";
  }
}

TEST(FormReader, CutOffMalformedAndOversizedBodiesAreToldApart) {
  const std::string part = kDash + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n";
  struct Case {
    std::string body;
    BodyReader::Status last;
    std::string ending;
    std::size_t parts;
  };
  const Case cases[] = {
      {part + "abc", BodyReader::Status::End, "content malformed", 0},
      {part + "abc", BodyReader::Status::Failed, "content malformed", 0},
      {part + "abc", BodyReader::Status::TooLarge, "content too large", 0},
      {part + "abc\r\n" + kDash + "\r\nContent-Disp", BodyReader::Status::TooLarge, "too large", 1},
      {part + "abc\r\n" + kDash + "\r\nContent-Disp", BodyReader::Status::End, "malformed", 1},
      {part + "abc\r\n" + kDash + "-", BodyReader::Status::End, "malformed", 1},
      {"no delimiter at all", BodyReader::Status::End, "malformed", 0},
      {kDash + "\r\nContent-Disposition: attachment; name=\"file\"\r\n\r\nx\r\n" + kDash + "--",
       BodyReader::Status::End, "malformed", 0},
      {kDash + "\r\nContent-Type: text/plain\r\n\r\nx\r\n" + kDash + "--", BodyReader::Status::End,
       "malformed", 0},
      {kDash + "\r\nX-Long: " + std::string(70 * 1024, 'h') + "\r\n\r\n", BodyReader::Status::End,
       "malformed", 0},
      {kDash + "--", BodyReader::Status::TooLarge, "too large", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    PiecesBody pieces(c.body, 5, c.last);
    const auto [parts, ending] = read_all(pieces);
    EXPECT_EQ(ending, c.ending);
    EXPECT_EQ(parts.size(), c.parts);
  }

  // A sink that refuses stops the form.
  PiecesBody pieces(part + "abc\r\n" + kDash + "--", 2);
  FormReader form(pieces, kBoundary);
  ASSERT_EQ(form.next_part(), FormReader::Step::Part);
  EXPECT_EQ(form.read_content([](std::string_view) { return false; }),
            FormReader::Content::Stopped);
  EXPECT_EQ(form.next_part(), FormReader::Step::Malformed);
}

TEST(FormReader, PartHeadLimitHoldsHoweverTheHeadArrives) {
  const auto form_with_head_of = [](std::size_t filler) {
    return kDash +
           "\r\nContent-Disposition: form-data; name=\"a\"\r\nX-Long: " + std::string(filler, 'h') +
           "\r\n\r\nx\r\n" + kDash + "--";
  };
  const std::string over = form_with_head_of(70'000);
  const std::string within = form_with_head_of(60'000);
  // In 1 KB pieces, or in one piece that brings the blank line along with the excess.
  for (const std::size_t size : {std::size_t{1024}, over.size()}) {
    SCOPED_TRACE(size);
    PiecesBody too_long(over, size);
    EXPECT_EQ(read_all(too_long).second, "malformed");
    PiecesBody fits(within, size);
    const auto [parts, ending] = read_all(fits);
    EXPECT_EQ(ending, "end");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].content, "x");
  }
}

}  // namespace
}  // namespace varnica::http
