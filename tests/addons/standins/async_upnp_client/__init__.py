"""Stand-in async-upnp-client for the cast sidecar's tests: the SSDP search sends one
unicast M-SEARCH to VARNICA_CAST_STANDIN_SSDP ("host:port", no multicast) and listens until
the responder's end-of-answers datagram, or the search's time-out; devices speak real SOAP over
aiohttp."""
