// The verbs and the event-stream subscription every domain module of the client sends through.
import type { AxiosRequestConfig } from 'axios';
import { api } from './connection';

export async function get<T = any>(url: string, config?: AxiosRequestConfig): Promise<T> {
  return (await api.get(url, config)).data;
}
export async function post<T = any>(url: string, body?: unknown, config?: AxiosRequestConfig): Promise<T> {
  return (await api.post(url, body, config)).data;
}
export async function patch<T = any>(url: string, body?: unknown, config?: AxiosRequestConfig): Promise<T> {
  return (await api.patch(url, body, config)).data;
}
export async function del<T = any>(url: string, config?: AxiosRequestConfig): Promise<T> {
  return (await api.delete(url, config)).data;
}

export const given = (v: unknown) => v !== undefined && v !== null && v !== '';
export const enc = encodeURIComponent;

// Opens an event stream of JSON messages; answers the function that closes it.
export function subscribe(address: string, tag: string, onEvent: (e: any) => void, onError?: (e: Event) => void,
  onOpen?: () => void): () => void {
  if (typeof EventSource === 'undefined') return () => {};
  const source = new EventSource(address);
  if (onOpen) source.onopen = onOpen;
  source.onmessage = (message) => {
    let parsed: unknown;
    try {
      parsed = JSON.parse(message.data);
    } catch (e) {
      console.error(`[${tag}] Failed to parse event:`, e);
      return;
    }
    onEvent(parsed);
  };
  source.onerror = (e) => {
    console.error(`[${tag}] Connection error:`, e);
    onError?.(e);
  };
  return () => source.close();
}
