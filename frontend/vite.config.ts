import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// Assets are addressed from the site root so that nested client routes
// (such as /collections/3) load the same files as "/".
export default defineConfig({
  base: '/',
  plugins: [react()],
  build: { outDir: 'dist', emptyOutDir: true, sourcemap: false },
  // The development server forwards the API and media to a program running on 8790.
  server: {
    port: 5173,
    proxy: { '/api': 'http://127.0.0.1:8790', '/thumbnails': 'http://127.0.0.1:8790', '/health': 'http://127.0.0.1:8790' },
  },
  test: { include: ['src/**/*.test.ts'], environment: 'node' },
});
