// Network settings, UPnP and the pairing handshake with another server.
import axios from 'axios';
import { get, post } from './request';

export const getNetworkConfig = () => get('/network');
export const updateNetworkConfig = (settings: Record<string, unknown>) => post('/network', settings);
export const testPort = (port: number) => post('/network/test-port', { port });
export const getQRData = () => get('/network/qr-data');
export const discoverUPnP = () => post('/network/upnp/discover');
// The program's discovery answer names the gateway only; its external address has a route of its own.
export const getUPnPExternalIP = () => get('/network/upnp/external-ip');
export const openUPnPPort = (externalPort: number, internalPort: number = externalPort, description = 'Varnica') =>
  post('/network/upnp/open-port', { external_port: externalPort, internal_port: internalPort, description });
// Sent to another server's address with a plain client: no base address, no time-out, no
// interceptors (so no toast and no credential of the active server).
export const verifyHandshake = async (serverUrl: string, nonce: string) =>
  (await axios.post(`${serverUrl.replace(/\/+$/, '')}/api/network/verify-handshake`, { nonce })).data;
