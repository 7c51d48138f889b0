// Where the demo's web application and its operator are; root.vxml reads
// this file. Change them to yours (vocarta/demo/webapp.py listens on 42480).
var webapp = "http://127.0.0.1:42480";
var operator = "h323:operator@127.0.0.1:1820";
