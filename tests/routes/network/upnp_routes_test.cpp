// The UPnP routes against a fake gateway on a LAN address of the test's own network
// namespace (nothing leaves it): an SSDP responder on a UDP port and FakeUpstream serving the
// device description, the service description and SOAP control.
#include "app/state.hpp"
#include "services/upnp/gateway.hpp"
#include "support/app_test_server.hpp"
#include "support/fake_upstream.hpp"
#include "support/private_network.hpp"
#include "support/program_run.hpp"
#include "support/temp_dir.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace varnica::routes::network {
namespace {

using nlohmann::json;
using test::FakeUpstream;
using test::RecordedRequest;

// The gateway's address, and another LAN address beside it.
constexpr const char* kGateway = "10.77.0.1";
// Plays the wrong host in the search tests: a sender, or a place in a URL, that is on the LAN but
// is not the gateway.
constexpr const char* kNeighbour = "10.77.0.2";

// Returns a bound socket that the caller has to close. With the default port 0 the kernel picks
// one, which port_of reads back. Throws if the address cannot be bound, as when no PrivateNetwork
// holding it is alive.
int udp_socket_on(const std::string& address, std::uint16_t port = 0) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot bind UDP on " + address);
  return fd;
}

// Asks the kernel for the bound address, since a socket bound to port 0 learns its real port only
// then, and converts it from network byte order.
std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// One SSDP answer: the LOCATION it names, sent from a socket on `from`.
struct SsdpAnswer {
  // Has to be an address of this machine or of the private network, because a socket is bound to
  // it.
  std::string from;
  std::string location;
};

// Listens on the gateway's address and answers every search datagram with `answers`, in
// order, each from its own address.
class SsdpResponder {
 public:
  // The thread starts last: serve() reads the sockets and the answers without a lock, which is
  // sound only because they are complete before it runs and do not change afterwards.
  explicit SsdpResponder(std::vector<SsdpAnswer> answers) : answers_(std::move(answers)) {
    fd_ = udp_socket_on(kGateway);
    port_ = port_of(fd_);
    // One socket for each distinct sender, however many answers it gives. The gateway needs none,
    // as its answers leave through the listening socket.
    for (const auto& a : answers_)
      if (a.from != kGateway && !senders_.contains(a.from))
        senders_[a.from] = udp_socket_on(a.from);
    thread_ = std::thread([this] { serve(); });
  }
  // The usual script: an unusable answer (a host name), then the gateway at `location`.
  explicit SsdpResponder(const std::string& location)
      : SsdpResponder({{kGateway, "http://router.lan:5000/rootDesc.xml"}, {kGateway, location}}) {}
  // The order matters: the thread sees stop_ after at most one poll timeout once it is idle, and
  // the sockets are closed only after the join, so it never polls or sends on a closed descriptor.
  ~SsdpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (const auto& [from, fd] : senders_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy made under the lock, as the thread may add a search at any moment.
  std::vector<std::string> searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at stop_ again when no datagram comes; a blocking
      // receive would hang the destructor's join.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      {
        // The search is recorded before any answer goes out, so a test that has seen the result of
        // a search also finds it in the list. The lock is released before sending.
        std::lock_guard lock(mu_);
        searches_.emplace_back(buf, static_cast<std::size_t>(n));
      }
      for (const auto& a : answers_) {
        const std::string answer =
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: " + a.location +
            "\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n";
        // Sending through the socket bound to a.from makes that the source address the searcher
        // sees, which the tests of mismatched senders depend on. The datagram goes back to the
        // address the search came from.
        const int out = a.from == kGateway ? fd_ : senders_.at(a.from);
        ::sendto(out, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  std::vector<SsdpAnswer> answers_;
  std::map<std::string, int> senders_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards searches_ alone: the other members are either fixed before the thread starts or atomic.
  mutable std::mutex mu_;
  std::vector<std::string> searches_;
  std::thread thread_;
};

// Describes how the fake gateway behaves. respond() gets it anew with each request, so a test may
// still fill it in after the HTTP server has started, provided no request has been sent yet.
struct GatewayScript {
  std::string service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
  // Decides only whether the service description lists DeletePortMapping; the control URL would
  // answer the action either way.
  bool delete_supported = true;
  std::uint32_t mappings = 3;  // indexes below this answer an entry
  // The protocol of the entry at index 2; the other entries are TCP.
  std::string third_protocol = "UDP";
  // The description's controlURL and SCPDURL as written.
  std::string control_url = "/ctl/IPConn";
  std::string scpd_url = "/WANIPCn.xml";
  // When set, every control request is answered 307 to this address...
  std::string control_redirect{};
  // ...and the device description too.
  std::string description_redirect{};
  // Bytes of comment that make the device description longer.
  std::size_t description_padding = 0;
};

// A UPnP error travels as HTTP 500 with its code inside the SOAP body. The texts the tests expect
// from the routes differ from `description`, for instance "The port was not mapped" for 714
// "NoSuchEntryInArray", so it is the code that counts.
std::string soap_fault(int code, const std::string& description) {
  return FakeUpstream::response(
      500,
      fmt::format(
          "<?xml version=\"1.0\"?><s:Envelope "
          "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
          "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
          "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
          "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></"
          "s:Envelope>",
          code, description));
}

// `outputs` goes into the body as it stands, so the caller passes finished XML elements, or an
// empty string for an action that returns nothing.
std::string soap_ok(const std::string& service, const std::string& action,
                    const std::string& outputs) {
  return FakeUpstream::response(
      200, fmt::format(
               "<?xml version=\"1.0\"?>\n<s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
               "<s:Body><u:{0}Response xmlns:u=\"{1}\">{2}</u:{0}Response></s:Body></s:Envelope>",
               action, service, outputs));
}

// Answers by request target: the device description, then the service description it names, then
// SOAP control on /ctl/IPConn. Other targets get 404. It keeps no state, so the same request to
// the same script gets the same answer, and several servers can share it.
std::string respond(const GatewayScript& g, const RecordedRequest& r) {
  if (r.target == "/rootDesc.xml") {
    if (!g.description_redirect.empty()) {
      return FakeUpstream::response(307, "", "location: " + g.description_redirect + "\r\n");
    }
    // The wanted service sits two device lists down, and an unrelated one stands first at the
    // root, so a client has to search the tree by service type instead of taking the first entry.
    // The padding is placed in an XML comment and leaves the document well formed.
    return FakeUpstream::response(200, fmt::format(R"(<?xml version="1.0"?><!--{}-->
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
<controlURL>/ctl/L3F</controlURL><SCPDURL>/L3F.xml</SCPDURL></service></serviceList>
<deviceList><device><deviceList><device><serviceList><service>
<serviceType>{}</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<controlURL>{}</controlURL><SCPDURL>{}</SCPDURL>
</service></serviceList></device></deviceList></device></deviceList></device></root>)",
                                                   std::string(g.description_padding, 'x'),
                                                   g.service_type, g.control_url, g.scpd_url));
  }
  if (r.target == "/WANIPCn.xml") {
    auto action = [](const std::string& name, const std::vector<std::string>& args) {
      std::string s = "<action><name>" + name + "</name><argumentList>";
      for (const auto& a : args)
        s += "<argument><name>" + a + "</name><direction>in</direction></argument>";
      return s + "</argumentList></action>";
    };
    std::string actions = action("GetExternalIPAddress", {"NewExternalIPAddress"});
    // The order of this list is what the client has to follow when it builds its request.
    // NewFancyExtra is an argument it does not know and has to leave out: the body expected in the
    // open-port test goes from NewEnabled straight to NewLeaseDuration.
    actions += action(
        "AddPortMapping",
        {"NewProtocol", "NewExternalPort", "NewRemoteHost", "NewInternalClient", "NewInternalPort",
         "NewEnabled", "NewFancyExtra", "NewLeaseDuration", "NewPortMappingDescription"});
    // Without this entry the client has to refuse the action by itself, before sending anything.
    if (g.delete_supported) {
      actions += action("DeletePortMapping", {"NewRemoteHost", "NewExternalPort", "NewProtocol"});
    }
    return FakeUpstream::response(
        200,
        "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><actionList>" +
            actions + "</actionList></scpd>");
  }
  if (r.target != "/ctl/IPConn" || r.method != "POST") return FakeUpstream::response(404, "");
  // Tested before the action is read, so that every control request gets the redirect.
  if (!g.control_redirect.empty()) {
    return FakeUpstream::response(307, "", "location: " + g.control_redirect + "\r\n");
  }
  const std::string soap_action = r.header("soapaction");
  // The header has the form "type#Action" with the quotes included. The 2 taken off stands for the
  // '#' and the closing quote: in "a#Get", 7 characters with '#' at 2, this takes 7 - 2 - 2 = 3
  // characters from position 3, which is Get.
  const std::string action =
      soap_action.substr(soap_action.find('#') + 1, soap_action.size() - soap_action.find('#') - 2);
  std::smatch m;
  if (action == "GetExternalIPAddress") {
    return soap_ok(g.service_type, action,
                   "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>");
  }
  if (action == "AddPortMapping") {
    // External port 7180 is the trigger for fault 718, as 7140 is for fault 714 in the delete
    // action below; other ports succeed.
    if (r.body.find("<NewExternalPort>7180</NewExternalPort>") != std::string::npos) {
      return soap_fault(718, "ConflictInMappingEntry");
    }
    return soap_ok(g.service_type, action, "");
  }
  if (action == "DeletePortMapping") {
    if (r.body.find("<NewExternalPort>7140</NewExternalPort>") != std::string::npos) {
      return soap_fault(714, "NoSuchEntryInArray");
    }
    return soap_ok(g.service_type, action, "");
  }
  // A request without a readable index fails this condition and ends at the 401 fault below.
  if (action == "GetGenericPortMappingEntry" &&
      std::regex_search(r.body, m,
                        std::regex("<NewPortMappingIndex>(\\d+)</NewPortMappingIndex>"))) {
    const auto index = std::stoul(m[1]);
    // Fault 713 is how a gateway marks the end of its table: with 3 mappings, indexes 0 to 2 give
    // entries and index 3 gives this.
    if (index >= g.mappings) return soap_fault(713, "SpecifiedArrayIndexInvalid");
    return soap_ok(
        g.service_type, action,
        fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort>"
                    "<NewProtocol>{}</NewProtocol><NewInternalPort>{}</NewInternalPort>"
                    "<NewInternalClient>192.168.1.{}</NewInternalClient><NewEnabled>{}</NewEnabled>"
                    "<NewPortMappingDescription>m{}</NewPortMappingDescription>"
                    "<NewLeaseDuration>{}</NewLeaseDuration>",
                    8000 + index, index == 2 ? g.third_protocol : "TCP", 9000 + index, 10 + index,
                    index == 1 ? 0 : 1, index, index * 60));
  }
  return soap_fault(401, "Invalid Action");
}

// Joins the chain a discovery runs through: the server sends its search to ssdp_, whose answer
// names the description URL on http_, which answers from script_. Each part needs the port of the
// one before it, so the ports are passed on as the members are built.
class UpnpRoutes : public ::testing::Test {
 protected:
  explicit UpnpRoutes(GatewayScript script = {})
      : script_(std::move(script)),
        http_([this](const RecordedRequest& r) { return respond(script_, r); }, kGateway),
        ssdp_(fmt::format("http://{}:{}/rootDesc.xml", kGateway, http_.port())),
        server_(options()) {}
  test::AppTestServer::Options options() {
    test::AppTestServer::Options o;
    o.configure = [this](app::AppState& s) {
      // This address also ends up as the internal client in the port mappings the server asks for.
      s.local_ip_probe_address = "127.0.0.1";
      // The search goes straight to the fake responder instead of to the multicast group.
      s.upnp.ssdp_address = kGateway;
      s.upnp.ssdp_port = ssdp_.port();
    };
    return o;
  }
  // The bodies of the control requests for `action`.
  std::vector<RecordedRequest> controls(const std::string& action) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : http_.requests()) {
      if (r.target == "/ctl/IPConn" &&
          r.header("soapaction").find("#" + action) != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Has to stay the first member: http_ and ssdp_ bind to its addresses as they are built. The
  // order below it matters as well, since http_ reads script_, ssdp_ needs the port of http_, and
  // server_ needs the port of ssdp_.
  test::PrivateNetwork net_{{kGateway, kNeighbour}};
  GatewayScript script_;
  FakeUpstream http_;
  SsdpResponder ssdp_;
  test::AppTestServer server_;
};

TEST_F(UpnpRoutes, DiscoverAndExternalAddress) {
  auto r = server_.client().post("/api/network/upnp/discover", "");
  // The responder first names router.lan, which is not an IP address. Getting the gateway's
  // address here shows that this answer was passed over and the search went on to the next one.
  EXPECT_EQ(r.json(), json({{"gateway",
                             {{"addr", fmt::format("{}:{}", kGateway, http_.port())},
                              {"control_url", "/ctl/IPConn"},
                              {"root_url", "/rootDesc.xml"}}},
                            {"gateway_found", true},
                            {"success", true}}));
  ASSERT_EQ(ssdp_.searches().size(), 1u);
  // The Host line names the standard multicast address even though the datagram was sent to the
  // fake responder; the configured destination does not change the message.
  EXPECT_EQ(ssdp_.searches()[0],
            "M-SEARCH * HTTP/1.1\r\nHost:239.255.255.250:1900\r\n"
            "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nMan:\"ssdp:discover\"\r\nMX:"
            "3\r\n\r\n");

  EXPECT_EQ(server_.client().get("/api/network/upnp/external-ip").json(),
            json::parse(R"({"external_ip":"203.0.113.7","success":true})"));
  const auto get_ip = controls("GetExternalIPAddress");
  ASSERT_EQ(get_ip.size(), 1u);
  // The service type comes from the device description and appears in both the header and the
  // body. UpnpOtherGateway checks the header with another type.
  EXPECT_EQ(get_ip[0].header("soapaction"),
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\"");
  EXPECT_EQ(get_ip[0].header("content-type"), "text/xml");
  EXPECT_NE(
      get_ip[0].body.find(
          "<m:GetExternalIPAddress xmlns:m=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"),
      std::string::npos);
}

TEST_F(UpnpRoutes, OpenPortSendsTheListedArgumentsInOrder) {
  auto r = server_.client().post("/api/network/upnp/open-port", R"({"external_port":8791})");
  // Only the external port was given: the internal port defaults to the same number, the protocol
  // to TCP and the description to "Varnica".
  EXPECT_EQ(r.json(), json::parse(R"({"description":"Varnica","external_port":8791,
      "internal_port":8791,"protocol":"TCP","success":true})"));
  auto adds = controls("AddPortMapping");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_NE(
      adds[0].body.find(
          "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
          "<NewProtocol>TCP</NewProtocol>\n<NewExternalPort>8791</NewExternalPort>\n"
          "<NewRemoteHost></NewRemoteHost>\n<NewInternalClient>127.0.0.1</NewInternalClient>\n"
          "<NewInternalPort>8791</NewInternalPort>\n<NewEnabled>1</NewEnabled>\n"
          "<NewLeaseDuration>0</NewLeaseDuration>\n"
          "<NewPortMappingDescription>Varnica</NewPortMappingDescription>\n</u:AddPortMapping>"),
      std::string::npos)
      << adds[0].body;

  // A null internal port counts as a missing one, the protocol is put in upper case, and the
  // description has to be escaped or its '<' and '&' would break the XML.
  r = server_.client().post(
      "/api/network/upnp/open-port",
      R"({"external_port":8792,"internal_port":null,"protocol":"udp","description":"a<b&c"})");
  EXPECT_EQ(r.json()["protocol"], "UDP");
  EXPECT_EQ(r.json()["internal_port"], 8792);
  adds = controls("AddPortMapping");
  EXPECT_NE(
      adds.back().body.find("<NewPortMappingDescription>a&lt;b&amp;c</NewPortMappingDescription>"),
      std::string::npos);
  EXPECT_NE(adds.back().body.find("<NewProtocol>UDP</NewProtocol>"), std::string::npos);

  // A bad protocol is the caller's mistake and gives 400, with the name already in upper case in
  // the message. Port 0 and a fault from the gateway both give 500.
  const std::vector<std::tuple<std::string, int, std::string>> refused = {
      {R"({"external_port":8793,"protocol":"sctp"})", 400,
       "Invalid protocol 'SCTP'. Must be TCP or UDP"},
      {R"({"external_port":0})", 500,
       "Failed to add UPnP port mapping: External port number 0 (any port) is considered invalid "
       "by the gateway."},
      {R"({"external_port":7180})", 500,
       "Failed to add UPnP port mapping: The requested mapping conflicts with a mapping assigned "
       "to another client."}};
  for (const auto& [body, status, detail] : refused) {
    r = server_.client().post("/api/network/upnp/open-port", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.json()["detail"], detail) << body;
  }
  // The three that arrived are 8791, 8792 and 7180.
  EXPECT_EQ(controls("AddPortMapping").size(),
            3u);  // the two refused before sending never reach it
  EXPECT_EQ(server_.client().post("/api/network/upnp/open-port", R"({"internal_port":1})").status,
            422);

  // The mapping needs a local address as its internal client, so without one the request fails.
  // This stays at the end of the test because it affects every later open-port call.
  server_.state().local_ip_probe_address = "no address";
  r = server_.client().post("/api/network/upnp/open-port", R"({"external_port":8794})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "Could not determine local IP address");
}

TEST_F(UpnpRoutes, ClosePortAndListMappings) {
  auto r = server_.client().del("/api/network/upnp/close-port/8791");
  EXPECT_EQ(r.json(), json::parse(R"({"external_port":8791,"success":true})"));
  // The route takes only a port, so the protocol sent is TCP. The arguments again follow the order
  // of the service description.
  EXPECT_NE(controls("DeletePortMapping")[0].body.find(
                "<NewRemoteHost></NewRemoteHost>\n<NewExternalPort>8791</"
                "NewExternalPort>\n<NewProtocol>TCP</NewProtocol>"),
            std::string::npos);
  r = server_.client().del("/api/network/upnp/close-port/7140");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "Failed to remove UPnP port mapping: The port was not mapped");
  // Both a word and a number above 65535 in the path are refused with 400.
  EXPECT_EQ(server_.client().del("/api/network/upnp/close-port/abc").status, 400);
  EXPECT_EQ(server_.client().del("/api/network/upnp/close-port/70000").status, 400);

  const json list = server_.client().get("/api/network/upnp/mappings").json();
  ASSERT_EQ(list["mappings"].size(), 3u);
  // The note appears when no gateway was found, as UpnpNoGateway shows.
  EXPECT_FALSE(list.contains("note"));
  EXPECT_EQ(list["mappings"][1],
            json::parse(R"({"description":"m1","enabled":false,"external_port":8001,
      "internal_client":"192.168.1.11","internal_port":9001,"lease_duration":60,"protocol":"TCP","remote_host":""})"));
  EXPECT_EQ(list["mappings"][2]["protocol"], "UDP");
  // Three entries and a fourth request, for index 3, whose fault ends the listing.
  EXPECT_EQ(controls("GetGenericPortMappingEntry").size(), 4u);
}

// Offers far more than three entries, so a listing that stops early does so because of the
// lower-case protocol at index 2 and not because the table ran out.
GatewayScript ppp_gateway() {
  GatewayScript g;
  g.service_type = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  g.delete_supported = false;
  g.mappings = 5000;
  g.third_protocol = "tcp";
  return g;
}

// Hands its script to the base constructor, so the gateway already behaves this way when the first
// request arrives.
class UpnpOtherGateway : public UpnpRoutes {
 protected:
  UpnpOtherGateway() : UpnpRoutes(ppp_gateway()) {}
};

TEST_F(UpnpOtherGateway, ActionsFollowTheListedServiceAndItsActionTable) {
  EXPECT_EQ(server_.client().get("/api/network/upnp/external-ip").json()["external_ip"],
            "203.0.113.7");
  EXPECT_EQ(controls("GetExternalIPAddress")[0].header("soapaction"),
            "\"urn:schemas-upnp-org:service:WANPPPConnection:1#GetExternalIPAddress\"");
  auto r = server_.client().del("/api/network/upnp/close-port/8791");
  EXPECT_EQ(r.json()["detail"],
            "Failed to remove UPnP port mapping: Request error. Gateway does not support action: "
            "DeletePortMapping");
  // The refusal came from the client's own look at the action list, so no request reached the
  // gateway.
  EXPECT_TRUE(controls("DeletePortMapping").empty());
  // A lower-case protocol is an invalid entry: the listing ends before it.
  EXPECT_EQ(server_.client().get("/api/network/upnp/mappings").json()["mappings"].size(), 2u);
}

TEST(UpnpListing, StopsAfter1024Entries) {
  test::PrivateNetwork net({kGateway});
  GatewayScript script;
  // Far above the limit, so the fake never ends the list with fault 713 and the stop at 1024 has
  // to come from the server.
  script.mappings = 100000;
  script.third_protocol = "TCP";
  FakeUpstream http([&](const RecordedRequest& r) { return respond(script, r); }, kGateway);
  SsdpResponder ssdp(fmt::format("http://{}:{}/rootDesc.xml", kGateway, http.port()));
  test::AppTestServer::Options o;
  o.configure = [&](app::AppState& s) {
    s.upnp.ssdp_address = kGateway;
    s.upnp.ssdp_port = ssdp.port();
  };
  test::AppTestServer server(o);
  EXPECT_EQ(server.client().get("/api/network/upnp/mappings").json()["mappings"].size(), 1024u);
}

// The options of a server whose search goes to `ssdp` and gives up soon.
test::AppTestServer::Options searching(const SsdpResponder& ssdp) {
  test::AppTestServer::Options o;
  // Copies the port rather than keeping a reference, so the options do not depend on the life of
  // `ssdp`.
  o.configure = [port = ssdp.port()](app::AppState& s) {
    s.local_ip_probe_address = "127.0.0.1";
    s.upnp.ssdp_address = kGateway;
    s.upnp.ssdp_port = port;
    // A search that finds nothing runs up to this limit, so it sets how long the cases without a
    // gateway take.
    s.upnp.search_timeout = std::chrono::milliseconds(300);
    s.upnp.answer_wait = std::chrono::milliseconds(50);
  };
  return o;
}

// Only the device that answered may be the gateway: a location on loopback, on another
// address than the answer's sender, or sent from loopback is never fetched.
TEST(UpnpSearch, TakesOnlyALocationOnTheAnswersOwnLanAddress) {
  test::PrivateNetwork net({kGateway, kNeighbour});
  GatewayScript script;
  auto serve = [&](const RecordedRequest& r) { return respond(script, r); };
  FakeUpstream gateway(serve, kGateway);
  // This server and the neighbour's serve the same valid description as the real gateway, so
  // nothing in their content would give them away; their empty request lists prove they were never
  // asked.
  FakeUpstream on_loopback(serve, "127.0.0.1");
  FakeUpstream on_neighbour(serve, kNeighbour);
  const auto description = [](const FakeUpstream& at) { return at.base_url() + "/rootDesc.xml"; };
  SsdpResponder ssdp(
      {{"127.0.0.1", description(on_loopback)},
       {kGateway, description(on_loopback)},
       {kGateway, description(on_neighbour)},
       {kNeighbour, description(gateway)},
       {kGateway, "http://0.0.0.0:" + std::to_string(gateway.port()) + "/rootDesc.xml"},
       {kGateway, description(gateway)}});
  test::AppTestServer server(searching(ssdp));
  const json found = server.client().post("/api/network/upnp/discover", "").json();
  EXPECT_EQ(found["gateway"]["addr"], fmt::format("{}:{}", kGateway, gateway.port()));
  EXPECT_TRUE(on_loopback.requests().empty());
  EXPECT_TRUE(on_neighbour.requests().empty());
  // The description and the service description, once: the neighbour's answer naming the
  // gateway fetched nothing.
  EXPECT_EQ(gateway.requests().size(), 2u);
}

// A gateway whose description leads anywhere but itself is no gateway: no URL of it is
// followed to another host, port or through a redirect, and an oversized description is
// dropped.
TEST(UpnpSearch, DropsGatewaysWhoseDescriptionPointsElsewhere) {
  test::PrivateNetwork net({kGateway, kNeighbour});
  // Answers anything with 200 and records it, so a single followed URL shows up in its request
  // list at the end.
  FakeUpstream trap([](const RecordedRequest&) { return FakeUpstream::response(200, ""); });
  struct Case {
    const char* what;
    // Gets the port as an argument because it is known only once the gateway is running, after the
    // table of cases has been built.
    std::function<void(GatewayScript&, std::uint16_t gateway_port)> script;
    bool found;
  };
  // Each case changes the default script in one respect, except the last, which sets both URLs.
  // The padding fills 64 KiB by itself, so the markup around it takes the description over the
  // limit.
  const std::vector<Case> cases = {
      {"control URL on this machine",
       [&](GatewayScript& g, std::uint16_t) { g.control_url = trap.base_url() + "/ctl/IPConn"; },
       false},
      {"service description on a neighbour",
       [&](GatewayScript& g, std::uint16_t port) {
         // A URL that starts with "//" keeps the scheme and changes the host. The port is the
         // gateway's own, so the host alone is what makes it wrong.
         g.scpd_url = fmt::format("//{}:{}/WANIPCn.xml", kNeighbour, port);
       },
       false},
      {"control URL on another port of the gateway",
       [&](GatewayScript& g, std::uint16_t) {
         // The host is right and only the port differs: the URL has to match the gateway in both.
         g.control_url = fmt::format("http://{}:{}/ctl/IPConn", kGateway, trap.port());
       },
       false},
      {"description redirected to this machine",
       [&](GatewayScript& g, std::uint16_t) { g.description_redirect = trap.base_url() + "/d"; },
       false},
      {"description over 64 KiB",
       [](GatewayScript& g, std::uint16_t) { g.description_padding = 64 * 1024; }, false},
      {"absolute URLs on the gateway itself",
       [](GatewayScript& g, std::uint16_t port) {
         // The counterpart to the refusals: an absolute URL is fine if it names the gateway's own
         // host and port, and a bare file name resolves against /rootDesc.xml to /WANIPCn.xml.
         g.control_url = fmt::format("http://{}:{}/ctl/IPConn", kGateway, port);
         g.scpd_url = "WANIPCn.xml";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GatewayScript script;
    FakeUpstream gateway([&](const RecordedRequest& r) { return respond(script, r); }, kGateway);
    // The script is changed after the gateway has started but before the server below exists, so
    // no request can see the defaults.
    c.script(script, gateway.port());
    SsdpResponder ssdp(gateway.base_url() + "/rootDesc.xml");
    test::AppTestServer server(searching(ssdp));
    const json found = server.client().post("/api/network/upnp/discover", "").json();
    EXPECT_EQ(found["gateway_found"], c.found) << found;
    if (c.found) {
      // The absolute control URL is reduced to its path. The call that follows shows that the path
      // still leads to the working service.
      EXPECT_EQ(found["gateway"]["control_url"], "/ctl/IPConn");
      EXPECT_EQ(server.client().get("/api/network/upnp/external-ip").json()["external_ip"],
                "203.0.113.7");
    }
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(trap.requests().empty());
}

// A gateway that answers its control requests with a redirect to this machine cannot make us
// send the request on.
TEST(UpnpControl, RedirectsAreAnsweredNotFollowed) {
  test::PrivateNetwork net({kGateway});
  FakeUpstream trap([](const RecordedRequest&) { return FakeUpstream::response(200, ""); });
  GatewayScript script;
  // Only control is redirected. The descriptions are served as usual, so discovery succeeds and
  // the redirect is met by the SOAP request itself.
  script.control_redirect = trap.base_url() + "/api/settings/family-mode/lock";
  FakeUpstream gateway([&](const RecordedRequest& r) { return respond(script, r); }, kGateway);
  SsdpResponder ssdp(gateway.base_url() + "/rootDesc.xml");
  test::AppTestServer server(searching(ssdp));
  const auto r = server.client().get("/api/network/upnp/external-ip");
  EXPECT_EQ(r.status, 500);
  // The 307 is reported as an error like any other unexpected status, and the empty request list
  // of the trap shows that it was not followed.
  EXPECT_EQ(r.json()["detail"], "Failed to get external IP: Request Error. HTTP error 307");
  EXPECT_TRUE(trap.requests().empty());
}

// The whole program, its search sent where VARNICA_SSDP_DESTINATION says: a gateway whose
// control URL redirects to the program's own family-mode lock reaches nothing of it.
TEST(UpnpProgram, AGatewayCannotSpeakForThisMachine) {
  test::PrivateNetwork net({kGateway});
  test::TempDir home;
  test::TempDir data;
  // Chosen before the program starts, because the redirect has to name the port the program will
  // listen on.
  const std::uint16_t port = test::free_loopback_port();
  GatewayScript script;
  script.control_redirect = fmt::format("http://127.0.0.1:{}/api/settings/family-mode/lock", port);
  FakeUpstream gateway([&](const RecordedRequest& r) { return respond(script, r); }, kGateway);
  SsdpResponder ssdp(gateway.base_url() + "/rootDesc.xml");
  test::EnvList env = test::isolated_env(home.path(), data.path(), port);
  // The program runs as a process of its own and has no configure callback, so the destination
  // goes in through its environment.
  env.emplace_back("VARNICA_SSDP_DESTINATION", fmt::format("{}:{}", kGateway, ssdp.port()));
  std::filesystem::create_directories(home.path() / "runtime");
  test::ProgramRun program({"--headless"}, env);
  // The requests below need a listening server; the start of the process alone does not promise
  // one.
  program.wait_for_listening(port);
  test::HttpClient client(port);

  // Proves first that the gateway is accepted, so the failures that follow come from the redirect
  // and not from a failed discovery.
  EXPECT_EQ(client.post("/api/network/upnp/discover", "").json()["gateway"]["addr"],
            fmt::format("{}:{}", kGateway, gateway.port()));
  auto r = client.get("/api/network/upnp/external-ip");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "Failed to get external IP: Request Error. HTTP error 307");
  // A second action with the same redirect. The two routes write "Request Error" and "Request
  // error", and both texts are matched exactly.
  r = client.del("/api/network/upnp/close-port/8791");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"],
            "Failed to remove UPnP port mapping: Request error. HTTP error 307");
  // Had the redirect been followed, the program would have called its own lock address; the
  // unlocked state shows that it did not take effect.
  EXPECT_EQ(client.get("/api/settings/family-mode").json()["is_locked"], false);
  // One search for each of the three UPnP calls: the gateway found by the first is not kept for
  // the next.
  EXPECT_EQ(ssdp.searches().size(), 3u);
  // The program has to end by itself on SIGTERM and report success.
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0);
}

TEST(UpnpNoGateway, SearchEndsWithoutAnswer) {
  // A bound socket swallows the search in silence, where a closed port could send back an ICMP
  // error. Loopback is enough here, so no private network is needed.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);  // bound, never answering
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  test::AppTestServer::Options o;
  o.configure = [&](app::AppState& s) {
    s.upnp.ssdp_address = "127.0.0.1";
    // Read through a reference to addr, so getsockname has to have filled in the port before the
    // server is built.
    s.upnp.ssdp_port = ntohs(addr.sin_port);
    // With no answer coming, each of the three requests below waits for this limit.
    s.upnp.search_timeout = std::chrono::milliseconds(200);
    s.upnp.answer_wait = std::chrono::milliseconds(50);
  };
  test::AppTestServer server(o);
  // The routes treat a missing gateway differently: discover reports it in its body with success
  // false, the listing counts it as a success with no entries and a note, and external-ip fails
  // with 500.
  EXPECT_EQ(server.client().post("/api/network/upnp/discover", "").json(),
            json::parse(R"({"error":"No UPnP gateway found: No response within timeout",
                "gateway_found":false,"success":false})"));
  EXPECT_EQ(server.client().get("/api/network/upnp/mappings").json(),
            json::parse(R"({"mappings":[],"note":"No UPnP gateway found","success":true})"));
  auto r = server.client().get("/api/network/upnp/external-ip");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["detail"], "UPnP gateway discovery failed: No response within timeout");
  ::close(fd);
}

}  // namespace
}  // namespace varnica::routes::network
