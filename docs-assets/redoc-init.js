// Starts the reference page (/redoc) on the program's own description.
// It lives in a file of its own because the page allows no inline script.
Redoc.init('/openapi.json', {
  // System fonts: the page loads no fonts from elsewhere.
  theme: {
    typography: {
      fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif',
      headings: { fontFamily: 'system-ui, -apple-system, "Segoe UI", Roboto, sans-serif' },
      code: { fontFamily: 'ui-monospace, "DejaVu Sans Mono", monospace' },
    },
  },
}, document.getElementById('redoc'));
