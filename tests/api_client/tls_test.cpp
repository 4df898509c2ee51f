// https targets: the certificate and the host name are checked against the
// system's trust store (SSL_CERT_FILE points it at a test authority).
#include <gtest/gtest.h>

#include <cstdlib>

#include "client_helpers.hpp"
#include "common/scoped_env.hpp"
#include "common/temp_dir.hpp"

namespace {

using namespace testing_support;

// The directory is the first member because the two paths are built from it, and members are
// initialised in the order they are declared.
struct Tls : ::testing::Test {
  TempDir dir;
  std::string cert = (dir / "cert.pem").string();
  std::string key = (dir / "key.pem").string();
  FakeApp app{std::nullopt};

  Tls() {
    // The certificate is self-signed, so putting it in SSL_CERT_FILE is enough to make it trusted.
    // It names the host localhost and no address, which lets the tests reach the same server under
    // a name that fails the check.
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    // Throwing here ends the test before its body, so a failed openssl run is not mistaken for a
    // refused connection.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed");
  }

  support::Result<api::LatestVersionResponse> latest(const std::string& base) {
    return app.await(detail::latest_version("tok", {base}));
  }
};

TEST_F(Tls, TrustedCertificateForTheHostIsAccepted) {
  testing_support::ScopedEnv trust("SSL_CERT_FILE", cert);
  TestServer server(cert, key);
  server.on("/client/latest", ServedReply::json(200, R"({"version":"over tls"})"));
  const auto result = latest(server.base("localhost"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->version, "over tls");
  EXPECT_EQ(server.requests().back().field("Authorization"), "Bearer tok");
}

TEST_F(Tls, UntrustedCertificateOrOtherHostIsASendingError) {
  // The first call has to come before the ScopedEnv below, which would make the certificate
  // trusted.
  TestServer server(cert, key);
  server.on("/client/latest", ServedReply::json(200, R"({"version":"x"})"));
  auto result = latest(server.base("localhost"));  // not in the trust store
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), sending_error(server.base("localhost") + "/client/latest"));

  testing_support::ScopedEnv trust("SSL_CERT_FILE", cert);
  result = latest(server.base("127.0.0.1"));  // trusted, but issued for another name
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), sending_error(server.base("127.0.0.1") + "/client/latest"));
  // This covers both calls: the connection fails before a request is read, so the token does not
  // reach the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Tls, RedirectToHttpsDropsTheAuthorizationOfThePlainOrigin) {
  testing_support::ScopedEnv trust("SSL_CERT_FILE", cert);
  TestServer secure(cert, key);
  secure.on("/client/latest", ServedReply::json(200, R"({"version":"moved"})"));
  TestServer plain;
  plain.on("/client/latest",
           ServedReply::redirect(308, secure.base("localhost") + "/client/latest"));
  const auto result = latest(plain.base());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->version, "moved");
  // The token was given for the plain server's origin. The redirect leads to another scheme, so
  // the request that follows it must arrive without the header.
  EXPECT_FALSE(secure.requests().back().field("Authorization").has_value());
}

}  // namespace
