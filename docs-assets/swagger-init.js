// Starts the interactive API page (/docs) on the program's own description.
// It lives in a file of its own because the page allows no inline script.
window.ui = SwaggerUIBundle({
  url: '/openapi.json',
  dom_id: '#swagger-ui',
  layout: 'BaseLayout',
  deepLinking: true,
  showExtensions: true,
  showCommonExtensions: true,
  presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset],
  oauth2RedirectUrl: window.location.origin + '/docs/oauth2-redirect',
  // The default asks an outside validator about the description and shows
  // its badge; this page talks to no host but ours.
  validatorUrl: null,
});
