"""Stand-in async-upnp-client for the cast sidecar's tests: the SSDP search sends one
unicast M-SEARCH to VARNICA_CAST_STANDIN_SSDP ("host:port", no multicast) and listens for
VARNICA_CAST_STANDIN_SSDP_WAIT seconds at most; devices speak real SOAP over aiohttp."""
