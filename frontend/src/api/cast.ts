// Casting to devices on the network.
import { baseAddress } from './connection';
import { get, post, subscribe } from './request';

export const getCastConfig = () => get('/settings/cast');
export const getCastDevices = () => get('/cast/devices');
export const refreshCastDevices = () => post('/cast/devices/refresh');
export const castPlay = (deviceId: string, filePath: string, imageId: number | string | null = null, directoryId: number | null = null) =>
  post('/cast/play', { device_id: deviceId, file_path: filePath, image_id: imageId, directory_id: directoryId });
export const castControl = (action: string, value: number | null = null) => post('/cast/control', { action, value });
export const castStop = () => post('/cast/stop');
export const subscribeToCastEvents = (onEvent: (e: any) => void) => subscribe(`${baseAddress()}/cast/status`, 'Cast SSE', onEvent);
