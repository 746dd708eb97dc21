// The port the local embedded server listens on by default. The page served by the program
// uses its own origin; this port is only the fallback inside a shell whose page is not
// served over HTTP and whose shell cannot tell the port.
export const LOCAL_PORT: string = import.meta.env?.VITE_LOCAL_PORT ?? '8790';

export const DEV_PORTS = ['5173', '5174', '5175', '5210'];
