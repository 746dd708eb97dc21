/*
 * Finds an Internet gateway by SSDP, reads its two descriptions over HTTP, and runs SOAP actions
 * on its WAN connection service. find_gateway hands each datagram to gateway_from_answer, which
 * returns a UpnpGateway only if every check on the sender, the location and both descriptions
 * holds; the other calls need that value for its address, control path, service type and action
 * table. map_port and unmap_port go through call_listed_action, which fits their arguments to the
 * action table, while the two reading calls go straight to control. Control turns each outcome
 * into an Answer, and the public methods turn its Failure into the error text the caller sees.
 */
#include "services/upnp/gateway.hpp"

#include "core/utf8.hpp"

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/url/parse.hpp>
#include <pugixml.hpp>

#include <array>
#include <charconv>
#include <cstring>

namespace varnica::services::upnp {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The result is a view into the caller's text, so that text must outlive it. Text that is all
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case already: "LOCATION: x"
// matches "location:", but nothing would match "Location:".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// The element name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& node) {
  // "u:AddPortMappingResponse" gives "AddPortMappingResponse". Gateways choose their own prefixes,
  // so element names are compared through this function. The view points into the document and is
  // valid only as long as the document is.
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Searches the whole subtree depth first and gives the first match in document order, or a null
// node that tests false.
pugi::xml_node find_element(const pugi::xml_node& root, std::string_view name) {
  return root.find_node([name](const pugi::xml_node& n) {
    return n.type() == pugi::node_element && local_name(n) == name;
  });
}

// Looks at direct children only, so a nested element of the same name is not picked up. A missing
// child and an empty one both give an empty string, and callers treat the two alike.
std::string child_text(const pugi::xml_node& node, std::string_view name) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element && local_name(child) == name) {
      return std::string(trim(child.text().get()));
    }
  }
  return {};
}

// An empty path becomes "/" and "desc.xml" becomes "/desc.xml", so the result can follow "ip:port"
// directly in a URL.
std::string with_slash(const std::string& path) {
  return path.empty() || path.front() != '/' ? "/" + path : path;
}

// Quotes pass through unchanged, so the result fits element text, which is how control uses it,
// but not an attribute value.
std::string xml_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Every body read from a gateway (descriptions and control answers) is at most this long.
constexpr std::size_t kBodyLimit = 64 * 1024;

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
asio::ip::address plain(const asio::ip::address& address) {
  // Without this, one device could appear under two unequal addresses, and the comparisons of
  // sender, location and service URLs would fail. The mapped check must come first, because the
  // conversion throws for any other IPv6 address.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The host of `url` when it is an IP literal.
std::optional<asio::ip::address> literal_host(const boost::urls::url_view& url) {
  // A host name is refused here rather than looked up, so every address compared later is one
  // written out in the URL itself.
  const auto type = url.host_type();
  if (type != boost::urls::host_type::ipv4 && type != boost::urls::host_type::ipv6) {
    return std::nullopt;
  }
  std::string host(url.encoded_host());
  // The URL parser keeps the brackets of an IPv6 literal, but make_address does not accept them.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return plain(address);
}

// The port of `url`: its own, else its scheme's default; nothing for another scheme.
std::optional<std::uint16_t> port_of(const boost::urls::url_view& url) {
  if (url.has_port()) return url.port_number();
  if (url.scheme() == "http") return 80;
  if (url.scheme() == "https") return 443;
  return std::nullopt;
}

// Both parts stay percent-encoded, so escapes reach the gateway exactly as its description wrote
// them. A fragment is dropped.
std::string path_and_query(const boost::urls::url_view& url) {
  std::string out(url.encoded_path());
  if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
  if (url.has_query()) out += "?" + std::string(url.encoded_query());
  return out;
}

// The path on the gateway that a description's URL names: a relative reference is joined to
// the gateway's own host and port; an absolute URL must be plain HTTP to that same host and
// port. Anything pointing elsewhere gives nothing, so a description cannot send us on to
// another machine (or to this one).
std::optional<std::string> on_gateway(std::string_view reference, const asio::ip::address& host,
                                      std::uint16_t port) {
  // parse_uri succeeds only with a scheme, so this branch takes absolute URLs and the rest goes on
  // as a relative reference. With the gateway on port 5000, an absolute URL without a port counts
  // as port 80 and is refused, even if its host is the right one.
  if (auto absolute = boost::urls::parse_uri(reference)) {
    const auto target = literal_host(*absolute);
    if (absolute->scheme() != "http" || !target || *target != host || port_of(*absolute) != port) {
      return std::nullopt;
    }
    return path_and_query(*absolute);
  }
  auto relative = boost::urls::parse_relative_ref(reference);
  // A reference such as "//host/x" has no scheme yet still names a host, so it is refused. The
  // others are taken from the root of the gateway: "ctl?x=1" becomes "/ctl?x=1", whatever
  // directory the description lies in.
  if (!relative || relative->has_authority()) return std::nullopt;
  return path_and_query(*relative);
}

// A request to the gateway: never redirected, its answer capped.
OutgoingRequest gateway_request(std::string method, std::string url,
                                std::chrono::milliseconds timeout) {
  OutgoingRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = timeout;
  // A redirect would lead to an address that neither gateway_from_answer nor on_gateway has
  // compared with the gateway's own.
  request.follow_redirects = false;
  request.max_body = kBodyLimit;
  return request;
}

// The whole text must be one decimal number that fits T. For a 16-bit T, "8080" reads as 8080,
// while "65536", "-1", "80 " and empty text give nothing, so callers trim first.
template <class T>
std::optional<T> read_unsigned(std::string_view text) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

// Why an action gave no outputs. `code` has meaning only for Upnp, where 0 also stands for an
// error code that could not be read. `text` depends on the kind: the gateway's own description for
// Upnp, the action's name for Unsupported, and a ready message for Transport, which describe()
// returns as it is.
struct UpnpClient::Failure {
  enum class Kind { Upnp, Unsupported, Invalid, Transport };
  Kind kind = Kind::Transport;
  int code = 0;
  std::string text;

  // The request failure's description.
  std::string describe() const {
    switch (kind) {
      case Kind::Upnp:
        return fmt::format("Gateway response error {}: {}", code, text);
      case Kind::Unsupported:
        return "Gateway does not support action: " + text;
      case Kind::Invalid:
        return "Invalid response from gateway: " + text;
      case Kind::Transport:
        break;
    }
    return text;
  }
};

// The outcome of one action. When `failure` is set `outputs` is empty; when it is not, the
// response element was found, though it may have held no outputs.
struct UpnpClient::Answer {
  std::optional<Failure> failure;
  std::map<std::string, std::string> outputs;
};

const char* protocol_name(UpnpProtocol protocol) {
  return protocol == UpnpProtocol::Tcp ? "TCP" : "UDP";
}

// The empty line at the end closes the header block, as in any HTTP message. MX tells devices to
// spread their answers over up to 3 seconds, so a wait for an answer should be longer than that;
// the default of 5 seconds is.
std::string UpnpClient::search_datagram() {
  return "M-SEARCH * HTTP/1.1\r\n"
         "Host:239.255.255.250:1900\r\n"
         "ST:urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "Man:\"ssdp:discover\"\r\n"
         "MX:3\r\n"
         "\r\n";
}

// Turns one search answer into a complete gateway, or nothing if any step fails, so find_gateway
// can simply wait for the next datagram. The checks run from cheap to costly, and no request is
// sent until the location has been matched to the sender. It then blocks for up to two HTTP
// requests, each with its own time limit.
std::optional<UpnpGateway> UpnpClient::gateway_from_answer(std::string_view datagram,
                                                           std::string_view sender_ip) const {
  if (!is_valid_utf8(datagram)) return std::nullopt;
  boost::system::error_code ec;
  const auto parsed_sender = asio::ip::make_address(std::string(sender_ip), ec);
  if (ec) return std::nullopt;
  // Only a gateway on the network may answer: never this machine, nor an address that no
  // single device owns.
  const auto sender = plain(parsed_sender);
  if (sender.is_loopback() || sender.is_unspecified() || sender.is_multicast()) {
    return std::nullopt;
  }
  std::optional<std::string_view> location;
  std::size_t start = 0;
  while (start < datagram.size() && !location) {
    // Lines are split at the line feed alone; the carriage return before it is removed by trim.
    // The first location header ends the loop.
    auto end = datagram.find('\n', start);
    if (end == std::string_view::npos) end = datagram.size();
    const std::string_view line = datagram.substr(start, end - start);
    // Cutting at the first colon removes only the header name and leaves the colons inside the URL
    // alone.
    if (starts_with_ci(line, "location:")) location = trim(line.substr(line.find(':') + 1));
    start = end + 1;
  }
  if (!location) return std::nullopt;
  auto url = boost::urls::parse_uri(*location);
  if (!url) return std::nullopt;
  // The description must lie on the device that answered: a location naming any other
  // address would make us fetch (and later post to) whatever it names.
  const auto host = literal_host(*url);
  const auto port = port_of(*url);
  if (!host || *host != sender || !port) return std::nullopt;
  UpnpGateway gateway;
  // The host text keeps the brackets of an IPv6 literal.
  gateway.address = fmt::format("{}:{}", std::string(url->encoded_host()), *port);
  gateway.root_url = std::string(url->encoded_path());

  auto description = http_.send(gateway_request(
      "GET", "http://" + gateway.address + with_slash(gateway.root_url), options_.request_timeout));
  // Integer division accepts exactly the statuses 200 to 299.
  if (!description || description->head.status / 100 != 2) return std::nullopt;
  pugi::xml_document doc;
  // The default parse reads no document type declaration, so no entity is ever expanded.
  if (!doc.load_buffer(description->body.data(), description->body.size())) return std::nullopt;
  // Services sit inside nested devices, so the whole tree is searched. The first service in
  // document order with an accepted type wins, whatever the order of kConnectionServiceTypes.
  const pugi::xml_node service = doc.find_node([](const pugi::xml_node& n) {
    if (n.type() != pugi::node_element || local_name(n) != "service") return false;
    const std::string type = child_text(n, "serviceType");
    for (const char* accepted : kConnectionServiceTypes) {
      if (type == accepted) return true;
    }
    return false;
  });
  if (!service) return std::nullopt;
  gateway.service_type = child_text(service, "serviceType");
  const std::string control_text = child_text(service, "controlURL");
  const std::string scpd_text = child_text(service, "SCPDURL");
  // child_text gives an empty string for a missing element, so this covers both a missing and an
  // empty URL.
  if (control_text.empty() || scpd_text.empty()) return std::nullopt;
  const auto control_url = on_gateway(control_text, *host, *port);
  const auto scpd_url = on_gateway(scpd_text, *host, *port);
  if (!control_url || !scpd_url) return std::nullopt;
  gateway.control_url = *control_url;
  gateway.scpd_url = *scpd_url;

  auto scpd = http_.send(gateway_request("GET", "http://" + gateway.address + gateway.scpd_url,
                                         options_.request_timeout));
  if (!scpd || scpd->head.status / 100 != 2) return std::nullopt;
  pugi::xml_document scpd_doc;
  if (!scpd_doc.load_buffer(scpd->body.data(), scpd->body.size())) return std::nullopt;
  const pugi::xml_node action_list = find_element(scpd_doc, "actionList");
  if (!action_list) return std::nullopt;
  // Builds the action table that call_listed_action works from. An action without an argument list
  // is still entered, with no names, and so counts as supported. If an action is listed twice, the
  // later entry replaces the earlier one.
  for (const auto& action : action_list.children()) {
    if (action.type() != pugi::node_element || local_name(action) != "action") continue;
    std::vector<std::string> names;
    for (const auto& list : action.children()) {
      if (list.type() != pugi::node_element || local_name(list) != "argumentList") continue;
      for (const auto& argument : list.children()) {
        if (argument.type() == pugi::node_element && local_name(argument) == "argument") {
          // Names are taken in document order, whatever the direction of the argument. Output
          // arguments do no harm in the table, because call_listed_action leaves out names it has
          // no value for.
          names.push_back(child_text(argument, "name"));
        }
      }
    }
    gateway.actions[child_text(action, "name")] = std::move(names);
  }
  return gateway;
}

// Sends the search once and then takes answers one at a time until one leads to a usable gateway.
// The io_context is local and runs only inside this call, so the asynchronous receive serves
// purely as a receive with a time limit.
Result<UpnpGateway> UpnpClient::find_gateway() const {
  asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  const auto destination_address = asio::ip::make_address(options_.ssdp_address, ec);
  if (ec) return Error::other("IO error: " + ec.message());
  socket.open(udp::v4(), ec);
  // Port 0 lets the system choose a free port; the answers come back to it. Each step runs only if
  // `ec` is still clear, so the one check after sending reports the first failure.
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  const std::string datagram = search_datagram();
  if (!ec) {
    socket.send_to(asio::buffer(datagram), udp::endpoint(destination_address, options_.ssdp_port),
                   0, ec);
  }
  if (ec) return Error::other("IO error: " + ec.message());

  const auto started = std::chrono::steady_clock::now();
  std::array<char, 1500> buffer{};
  // The limit is tested only before a wait, so the call can run past it: with the defaults, a wait
  // begun at 9.9 seconds may last until 14.9, and reading the descriptions adds more.
  while (std::chrono::steady_clock::now() - started < options_.search_timeout) {
    udp::endpoint from;
    std::optional<std::size_t> received;
    bool done = false;
    socket.async_receive_from(asio::buffer(buffer), from,
                              [&](const boost::system::error_code& error, std::size_t n) {
                                done = true;
                                if (!error) received = n;
                              });
    // run_for leaves the context stopped once it has no work left, and a stopped context would
    // return at once from the next run, so it is restarted before each one.
    io.restart();
    io.run_for(options_.answer_wait);
    // The pending receive holds references to `from`, `received` and `done`, which end with this
    // pass of the loop. Cancelling only asks for the end; running the context until the handler
    // has been called makes sure nothing writes to them afterwards.
    if (!done) {
      socket.cancel(ec);
      io.restart();
      io.run();
    }
    if (!received) continue;
    // An answer that leads nowhere is not an error, since other devices may still reply. Datagrams
    // that arrive during the check wait in the socket's buffer.
    if (auto gateway = gateway_from_answer(std::string_view(buffer.data(), *received),
                                           from.address().to_string())) {
      return std::move(*gateway);
    }
  }
  return Error::other("No response within timeout");
}

// Posts one SOAP request and sorts the reply. The body is examined before the HTTP status, because
// UPnP sends its errors with status 500 and the useful code is in the body. The status, the parse
// result and the missing response element are reported only when the body held neither an error
// nor a response, in that order.
UpnpClient::Answer UpnpClient::control(
    const UpnpGateway& gateway, const std::string& action,
    const std::vector<std::pair<std::string, std::string>>& args) const {
  // The prefix is bound to the service type in the same element, so both letters mean the same to
  // an XML reader.
  const char prefix = action == "GetExternalIPAddress" ? 'm' : 'u';
  std::string body = fmt::format(
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<{0}:{1} xmlns:{0}=\"{2}\">",
      prefix, action, gateway.service_type);
  // Only values are escaped. Names are written as they are, so they must be valid element names;
  // the callers here pass fixed ones.
  for (const auto& [name, value] : args)
    body += fmt::format("\n<{0}>{1}</{0}>", name, xml_escape(value));
  if (!args.empty()) body += "\n";
  body += fmt::format("</{}:{}></s:Body></s:Envelope>\r\n", prefix, action);

  OutgoingRequest post = gateway_request("POST", "http://" + gateway.address + gateway.control_url,
                                         options_.request_timeout);
  // The action goes to the service type the gateway itself lists, as UPnP requires: a
  // WANPPPConnection gateway may refuse a WANIPConnection action.
  post.headers = {{"SOAPAction", fmt::format("\"{}#{}\"", gateway.service_type, action)},
                  {"Content-Type", "text/xml"}};
  post.body = std::move(body);
  Answer answer;
  auto reply = http_.send(post);
  if (!reply) {
    answer.failure = Failure{Failure::Kind::Transport, 0, reply.error().message};
    return answer;
  }
  pugi::xml_document doc;
  const auto parsed = doc.load_buffer(reply->body.data(), reply->body.size());
  if (parsed) {
    if (const auto error = find_element(doc, "UPnPError")) {
      // An unreadable code becomes 0, which matches none of the codes the callers handle by name,
      // so the general message is used.
      const auto code = read_unsigned<unsigned>(child_text(error, "errorCode"));
      answer.failure = Failure{Failure::Kind::Upnp, code ? static_cast<int>(*code) : 0,
                               child_text(error, "errorDescription")};
      return answer;
    }
    if (const auto response = find_element(doc, action + "Response")) {
      for (const auto& child : response.children()) {
        if (child.type() == pugi::node_element) {
          // The text is stored untrimmed; callers that read a number or an address from it trim it
          // themselves.
          answer.outputs[std::string(local_name(child))] = child.text().get();
        }
      }
      return answer;
    }
  }
  // The status goes before the parse error: a 404 with an HTML page is reported as "HTTP error
  // 404", not as bad XML.
  if (reply->head.status / 100 != 2) {
    answer.failure =
        Failure{Failure::Kind::Transport, 0, fmt::format("HTTP error {}", reply->head.status)};
  } else if (!parsed) {
    answer.failure =
        Failure{Failure::Kind::Transport, 0, std::string("XML error: ") + parsed.description()};
  } else {
    answer.failure = Failure{Failure::Kind::Invalid, 0, "no " + action + "Response element"};
  }
  return answer;
}

Result<std::string> UpnpClient::query_external_address(const UpnpGateway& gateway) const {
  const Answer answer = control(gateway, "GetExternalIPAddress", {});
  if (answer.failure) {
    if (answer.failure->kind == Failure::Kind::Upnp && answer.failure->code == 606) {
      return Error::other("The client is not authorized to read the external IP address.");
    }
    return Error::other("Request Error. " + answer.failure->describe());
  }
  const auto it = answer.outputs.find("NewExternalIPAddress");
  boost::system::error_code ec;
  // `ec` stays clear when the output is missing, since nothing is parsed then, so the test below
  // has to check the iterator as well.
  const auto address = it == answer.outputs.end()
                           ? asio::ip::address()
                           : asio::ip::make_address(std::string(trim(it->second)), ec);
  if (it == answer.outputs.end() || ec) {
    return Error::other(
        "Request Error. Invalid response from gateway: "
        "NewExternalIPAddress is not an IP address");
  }
  return address.to_string();
}

// Runs `action` with the arguments the gateway's description lists for it, in that order,
// taken from `values`; an action the gateway does not list is a request error.
Result<UpnpClient::Answer> UpnpClient::call_listed_action(
    const UpnpGateway& gateway, const std::string& action,
    const std::map<std::string, std::string>& values) const {
  // Decided from the table read during the search, so an unsupported action costs no request.
  const auto listed = gateway.actions.find(action);
  if (listed == gateway.actions.end()) {
    return Error::other("Request error. " +
                        Failure{Failure::Kind::Unsupported, 0, action}.describe());
  }
  std::vector<std::pair<std::string, std::string>> args;
  // The gateway's list sets the order and `values` only supplies the contents. If the list has
  // NewProtocol before NewExternalPort, they are sent that way round, and a listed name without a
  // value is skipped.
  for (const auto& name : listed->second) {
    if (auto v = values.find(name); v != values.end()) args.emplace_back(name, v->second);
  }
  return control(gateway, action, args);
}

Result<void> UpnpClient::map_port(const UpnpGateway& gateway, UpnpProtocol protocol,
                                  std::uint16_t external_port, const std::string& internal_ip,
                                  std::uint16_t internal_port, std::uint32_t lease_duration,
                                  const std::string& description) const {
  if (external_port == 0) {
    return Error::other("External port number 0 (any port) is considered invalid by the gateway.");
  }
  if (internal_port == 0) return Error::other("Can not add a mapping for local port 0");
  // The order here does not matter, as call_listed_action looks values up by name. The keys must
  // match the argument names in the service description exactly, or the argument is silently left
  // out.
  const std::map<std::string, std::string> values = {
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewProtocol", protocol_name(protocol)},
      {"NewInternalPort", std::to_string(internal_port)},
      {"NewInternalClient", internal_ip},
      {"NewEnabled", "1"},
      {"NewPortMappingDescription", description},
      {"NewLeaseDuration", std::to_string(lease_duration)}};
  const auto called = call_listed_action(gateway, "AddPortMapping", values);
  // Two levels of failure: an error in `called` means the action was not listed and nothing was
  // sent, while answer.failure means the request was made and did not succeed.
  if (!called) return called.error();
  const Answer& answer = *called;
  if (!answer.failure) return ok();
  if (answer.failure->kind == Failure::Kind::Upnp) {
    // Codes with a clear meaning for the user get their own sentence. The others leave the switch
    // and are reported with the gateway's number and text.
    switch (answer.failure->code) {
      case 606:
        return Error::other("The client is not authorized to map this port.");
      case 718:
        return Error::other(
            "The requested mapping conflicts with a mapping assigned to another client.");
      case 724:
        return Error::other(
            "The gateway requires that the requested internal and external ports are the same.");
      case 725:
        return Error::other(
            "The gateway only supports permanent leases (ie. a `lease_duration` of 0),");
      case 605:
        return Error::other("The description was too long for the gateway to handle.");
      default:
        break;
    }
  }
  return Error::other("Request error. " + answer.failure->describe());
}

// The external port and the protocol together name the mapping, so removing the TCP mapping of a
// port leaves a UDP one alone. A mapping that does not exist is an error with its own message, not
// a success.
Result<void> UpnpClient::unmap_port(const UpnpGateway& gateway, UpnpProtocol protocol,
                                    std::uint16_t external_port) const {
  const std::map<std::string, std::string> values = {
      {"NewRemoteHost", ""},
      {"NewExternalPort", std::to_string(external_port)},
      {"NewProtocol", protocol_name(protocol)}};
  const auto called = call_listed_action(gateway, "DeletePortMapping", values);
  if (!called) return called.error();
  const Answer& answer = *called;
  if (!answer.failure) return ok();
  if (answer.failure->kind == Failure::Kind::Upnp) {
    if (answer.failure->code == 606)
      return Error::other("The client is not authorized to remove the port");
    if (answer.failure->code == 714) return Error::other("The port was not mapped");
  }
  return Error::other("Request error. " + answer.failure->describe());
}

// Does not consult the action table, since its single argument leaves no order to settle. A caller
// can read the table by raising `index` until an error comes back.
Result<UpnpMappingEntry> UpnpClient::read_mapping_entry(const UpnpGateway& gateway,
                                                        std::uint32_t index) const {
  const Answer answer = control(gateway, "GetGenericPortMappingEntry",
                                {{"NewPortMappingIndex", std::to_string(index)}});
  if (answer.failure) return Error::other(answer.failure->describe());
  auto invalid = [](const std::string& what) {
    return Error::other("Invalid response from gateway: " + what);
  };
  // An output may be empty here but must be present; after this loop none of the at() calls below
  // can throw.
  for (const char* name :
       {"NewRemoteHost", "NewExternalPort", "NewProtocol", "NewInternalPort", "NewInternalClient",
        "NewEnabled", "NewPortMappingDescription", "NewLeaseDuration"}) {
    if (!answer.outputs.contains(name)) return invalid(std::string("missing ") + name);
  }
  UpnpMappingEntry entry;
  entry.remote_host = answer.outputs.at("NewRemoteHost");
  // The width of the type is the range check: a port of "70000" does not fit 16 bits and makes the
  // whole entry invalid instead of wrapping round. Zero is accepted.
  const auto external = read_unsigned<std::uint16_t>(trim(answer.outputs.at("NewExternalPort")));
  const auto internal = read_unsigned<std::uint16_t>(trim(answer.outputs.at("NewInternalPort")));
  const auto lease = read_unsigned<std::uint32_t>(trim(answer.outputs.at("NewLeaseDuration")));
  if (!external || !internal || !lease)
    return invalid("a port or the lease does not read as a number");
  entry.external_port = *external;
  entry.internal_port = *internal;
  entry.lease_duration = *lease;
  const std::string& protocol = answer.outputs.at("NewProtocol");
  if (protocol == "TCP") {
    entry.protocol = UpnpProtocol::Tcp;
  } else if (protocol == "UDP") {
    entry.protocol = UpnpProtocol::Udp;
  } else {
    return invalid("NewProtocol " + protocol);
  }
  entry.internal_client = answer.outputs.at("NewInternalClient");
  if (entry.internal_client.empty()) return invalid("empty NewInternalClient");
  const std::string& enabled = answer.outputs.at("NewEnabled");
  // Only these two spellings count; "true" or "yes" makes the entry invalid rather than being read
  // as disabled.
  if (enabled != "1" && enabled != "0") return invalid("NewEnabled " + enabled);
  entry.enabled = enabled == "1";
  entry.description = answer.outputs.at("NewPortMappingDescription");
  return entry;
}

}  // namespace varnica::services::upnp
