/* A program linked with WebKit of one API and JavaScriptCore of the other, which the WebKitGTK
   API check must refuse. It is never run. The two calls are declared here since both APIs'
   headers have the same names. */
unsigned webkit_get_major_version(void);
unsigned jsc_get_major_version(void);

int main(void) { return (int)(webkit_get_major_version() + jsc_get_major_version()); }
