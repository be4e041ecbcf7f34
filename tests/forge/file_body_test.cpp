#include "forge/file_body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "forge/forge_requests.hpp"
#include "model/file_descriptor.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"

namespace kestrin {
namespace {

using test::FakeReply;

class FileBodyTest : public test::SandboxTest {
 protected:
  test::FakeServer server;
  test::FakeNetwork net{server};
  std::shared_ptr<HttpClient> client = HttpClient::create(engine_client_options()).value();

  HttpRequest put(HttpBodySource body) {
    HttpRequest r;
    r.method = "PUT";
    r.url = "https://api.github.com/put";
    r.body_source = std::move(body);
    return r;
  }
};

// A part of the file goes as it lies, also when the request goes out again after a redirect; a file that
// ends early and one that cannot be read stop the request and say why.
TEST_F(FileBodyTest, SendsItsPartOfTheFileOrStopsWithTheReason) {
  std::string content(600'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
  FileDescriptor file(::open(dir.write("body.bin", content).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.open());
  server.on("PUT", "/first", FakeReply::redirect("/put", 307), "api.github.com");
  server.on("PUT", "/put", FakeReply::json("{}"), "api.github.com");

  std::optional<FileBodyFailure> failure;
  HttpRequest part = put(file_body(file.get(), 100'000, 400'000, failure));
  part.url = "https://api.github.com/first";
  auto sent = client->fetch(part);
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_FALSE(failure);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) EXPECT_TRUE(r.body == content.substr(100'000, 400'000)) << r.target;

  struct Case {
    const char* name;
    int fd;
    std::uint64_t start, length;
    int error;  // the failure's errno, 0: the file ended early
  };
  FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::vector<Case> cases = {
      {"past the end", file.get(), 500'000, 200'000, 0},
      {"a folder", folder.get(), 0, 10, EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failure.reset();
    auto stopped = client->fetch(put(file_body(c.fd, c.start, c.length, failure)));
    ASSERT_FALSE(stopped.ok());
    EXPECT_TRUE(stopped.error().stopped);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, c.error);
  }
}

}  // namespace
}  // namespace kestrin
