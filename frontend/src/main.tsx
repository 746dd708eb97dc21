import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter, Route, Routes } from 'react-router-dom';
import { App } from './App';
import { WatchPage } from './pages/Watch';
import './styles.css';

// A share's guest gets the watch page alone: none of the app's start-up requests, which
// would reach past the public paths.
const guest = location.pathname.startsWith('/watch/');

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    {guest ? (
      <BrowserRouter>
        <Routes><Route path="/watch/:token" element={<WatchPage />} /></Routes>
      </BrowserRouter>
    ) : <App />}
  </StrictMode>,
);
