// The panel's script bundle. It is served from its gzip twin to browsers that accept gzip.
(function () {
  "use strict";
  var app = document.getElementById("app");
  if (app) {
    app.setAttribute("data-ready", "1");
  }
})();
